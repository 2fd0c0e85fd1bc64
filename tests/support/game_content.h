// Game content for tests: a client build and a stamped asset set, published on a GameServer in
// the forms the program reads ("/files.json", build files at their server paths,
// "/version.json", the manifest index and shards, assets under "/assets/v1/s.<stamp>/").
#pragma once

#include <map>
#include <string>

#include "game/client.h"
#include "game_server.h"

namespace tess::test {

using FileContents = std::map<std::string, Bytes>;  // relative path -> bytes

// The Files record of `files` under the identifier `build`.
Files make_build(const std::string& build, const FileContents& files);

// Serves `files` as build `build`: "/files.json" and every file at its server path. Returns the
// record served.
Files publish_build(GameServer& server, const std::string& build, const FileContents& files);

// Serves `assets` as stamp `stamp`: the manifest index, its shards (named by content hash), each
// asset at "/assets/v1/s.<stamp>/<encoded path>", and "/version.json" naming the stamp.
void publish_assets(GameServer& server, const std::string& stamp, const FileContents& assets);

}  // namespace tess::test
