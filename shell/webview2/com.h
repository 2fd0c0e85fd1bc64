// COM for the window shell without WRL (which MinGW-w64 lacks): ComPtr, a holder that owns one
// reference, and Handler, the callback objects WebView2 calls back into (its *Handler interfaces,
// each one Invoke method), made from a C++ callable.
//
// Reference counts are atomic, so a holder may be released on any thread; what a WebView2 object
// allows on which thread is the caller's concern (WebView2's own objects belong to the UI thread).
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tess::shell {

// Owns one reference to a COM object, or none. Move-only, like std::unique_ptr; copying takes
// another reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes another reference to `p` (may be null).
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already owns (an out parameter's).
  static ComPtr adopt(T* p) {
    ComPtr out;
    out.p_ = p;
    return out;
  }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: releases what is held and gives the slot to fill.
  T** put() {
    reset();
    return &p_;
  }
  // Hands the reference to the caller (an out parameter of our own method).
  T* detach() { return std::exchange(p_, nullptr); }

  // The object's interface `iid` (QueryInterface); empty when it has none.
  template <class U>
  ComPtr<U> query(REFIID iid) const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// IUnknown for an object of ours that implements one interface, `Interface`, whose identifier is
// given at construction. Created with a reference count of 1 (the creator's, to adopt).
template <class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(REFIID iid) : iid_(iid) {}
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  const IID iid_;
  std::atomic<ULONG> refs_{1};
};

template <class Interface, class Method>
class Handler;

// A WebView2 handler interface whose one method Invoke calls `fn` with its arguments and returns
// what `fn` returns.
template <class Interface, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)>
    : public ComObject<Interface> {
 public:
  template <class F>
  Handler(REFIID iid, F&& fn) : ComObject<Interface>(iid), fn_(std::forward<F>(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// A new handler object implementing `Interface` (identifier `iid`) by `fn`; the caller owns it.
//   auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
//       IID_ICoreWebView2ExecuteScriptCompletedHandler,
//       [](HRESULT error, LPCWSTR json) { return S_OK; });
template <class Interface, class F>
ComPtr<Interface> make_handler(REFIID iid, F&& fn) {
  using H = Handler<Interface, decltype(&Interface::Invoke)>;
  return ComPtr<Interface>::adopt(new H(iid, std::forward<F>(fn)));
}

// A string WebView2 handed over (CoTaskMemAlloc'd), freed with CoTaskMemFree.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(s_); }
  LPWSTR* put() {
    CoTaskMemFree(s_);
    s_ = nullptr;
    return &s_;
  }
  std::wstring_view view() const { return s_ ? std::wstring_view(s_) : std::wstring_view(); }

 private:
  LPWSTR s_ = nullptr;
};

// UTF-16 to UTF-8 and back; ill-formed sequences become U+FFFD.
std::string to_utf8(std::wstring_view text);
std::wstring to_utf16(std::string_view text);

}  // namespace tess::shell
