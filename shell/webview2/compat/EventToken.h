// The one type of the Windows SDK's EventToken.h that WebView2.h needs; MinGW-w64's headers have
// no such file. The layout is the SDK's: the token is passed by value across the WebView2 ABI.
#pragma once

typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
