// The application's shared state, Shell: the fetcher, the blob store, the client build and the
// asset cache of one run, and the waits of the background prefetch that works on them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "game/protocol.h"

namespace tess {

class Net;
class Store;
class Client;
class Assets;

// The application's shared state: one for the whole run, shared by reference counting between
// the window shell, every request task and every background task. It has no lock of its own;
// each member guards itself, and none is ever replaced.
struct Shell {
  std::shared_ptr<Net> net;
  std::shared_ptr<Store> store;
  std::shared_ptr<Client> client;
  std::shared_ptr<Assets> assets;
  // The origin that serves the game's media elements ("http://127.0.0.1:<port>"; media_origin.h),
  // named in the game page's security policy; empty when there is none. Set before the first
  // request and never changed afterwards.
  std::string media_origin = {};
  // Where the game page's scripts may come from (its security policy). Fixed for the run.
  PageScripts page_scripts = PageScripts::kStrict;
};

// The waits of the background prefetch after startup.
struct PrefetchTimings {
  std::chrono::milliseconds initial_delay = std::chrono::seconds(20);
  int stamp_tries = 60;  // reads of the current stamp after the first, while there is none
  std::chrono::milliseconds stamp_retry = std::chrono::seconds(2);
  std::chrono::milliseconds quiet = std::chrono::seconds(3);  // network quiet before each asset
};

}  // namespace tess
