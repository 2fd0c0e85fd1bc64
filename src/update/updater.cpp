/*
 * Carries an update from the endpoint's document to a signature-checked package that is handed to
 * this system's install. Creation checks the key, URL, version and directory before an updater
 * exists, so the later calls need not check them again. A check gives an update holding the
 * package's URL and signature text; the download takes both from it, and the install takes the
 * same update along with the downloaded bytes. Download and install share one signature check.
 * Failures come back as error texts, and those from the network or the endpoint's document start
 * with the URL concerned.
 */
#include "update/updater.h"

#include <unordered_set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/net.h"
#include "update/signature.h"
#include "update/version.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

// Parses JSON, treating a repeated key in any object as invalid.
std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  // One set of keys for each object still open, the innermost last. A key counts as repeated only
  // within its own object: "url" under two platforms is fine, two "version" keys side by side are
  // not.
  std::vector<std::unordered_set<std::string>> keys;
  bool repeated = false;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event,
                                             nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      keys.pop_back();
    } else if (event == E::key) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    // Returning false for a repeated key would only drop that element and leave the rest to parse,
    // so the repeat is recorded in the flag instead.
    return true;
  };
  auto doc = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  // With exceptions off, malformed text shows up only as a discarded value.
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

// The pointer leads into `object` and lasts only as long as that document. Null means either a
// missing key or a value that is not an object.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Expected<std::shared_ptr<const Updater>, std::string> Updater::create(
    std::string endpoint_url, std::string_view pubkey_base64, std::string current_version,
    std::filesystem::path install_dir, UpdaterOptions options) {
  auto parsed_key = parse_update_key(pubkey_base64);
  if (!parsed_key) return unexpected(parsed_key.error());
  // Held through a pointer because the header only declares UpdateKey.
  auto key = std::make_unique<UpdateKey>(*parsed_key);

  if (!endpoint_url.starts_with("https://") && !endpoint_url.starts_with("http://")) {
    return unexpected(fmt::format("update endpoint is not an http(s) URL: {}", endpoint_url));
  }
  if (!is_version(current_version)) {
    return unexpected(fmt::format("invalid running version \"{}\"", current_version));
  }
  std::error_code ec;
  install_dir = fs::absolute(install_dir, ec).lexically_normal();
  if (ec) return unexpected(fmt::format("installation directory: {}", ec.message()));
  // Normalizing keeps a trailing separator, which leaves the last component empty: "/opt/tess/"
  // becomes "/opt/tess" here. A root is its own parent, still has no name and is refused next.
  if (!install_dir.has_filename()) install_dir = install_dir.parent_path();
  if (!install_dir.has_filename() || install_dir == install_dir.root_path()) {
    return unexpected(fmt::format("unusable installation directory {}", install_dir.string()));
  }
  // The user agent copies current_version, so this has to come before the version is moved into
  // the updater below.
  auto http = BlockingHttpClient::create({fmt::format("TessDesktop/{}", current_version),
                                          options.connect_timeout, options.read_timeout, ""});
  if (!http) return unexpected(fmt::format("cannot create an HTTP client: {}", http.error()));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const Updater>(
      new Updater(std::move(endpoint_url), std::move(key), std::move(current_version),
                  std::move(install_dir), std::move(options), std::move(*http)));
}

Updater::Updater(std::string endpoint_url, std::unique_ptr<UpdateKey> key,
                 std::string current_version, std::filesystem::path install_dir,
                 UpdaterOptions options, std::unique_ptr<BlockingHttpClient> http)
    : endpoint_url_(std::move(endpoint_url)),
      key_(std::move(key)),
      current_version_(std::move(current_version)),
      install_dir_(std::move(install_dir)),
      options_(std::move(options)),
      http_(std::move(http)) {}

// Defined here because destroying the unique_ptr members needs the complete types, which the
// header only declares.
Updater::~Updater() = default;

Expected<Bytes, std::string> Updater::get(const std::string& url, std::size_t max_bytes) const {
  auto body = http_->get(url, max_bytes, options_.total_timeout, options_.stop);
  if (!body) return unexpected(fmt::format("{}: {}", url, body.error().text()));
  return std::move(*body);
}

Expected<std::optional<Update>, std::string> Updater::check() const {
  auto body = get(endpoint_url_, options_.max_document_bytes);
  if (!body) return unexpected(body.error());
  auto bad = [this](std::string_view why) {
    return unexpected(fmt::format("{}: {}", endpoint_url_, why));
  };
  auto doc = parse_json_strict(*body);
  if (!doc || !doc->is_object()) return bad("not a JSON object");
  auto* version = member(*doc, "version");
  if (!version || !version->is_string()) return bad("no \"version\" string");
  auto order = compare_versions(version->get<std::string>(), current_version_);
  if (!order) return bad(fmt::format("invalid version \"{}\"", version->get<std::string>()));
  auto* platforms = member(*doc, "platforms");
  if (!platforms || !platforms->is_object()) return bad("no \"platforms\" object");
  // A version that is equal or older ends the check before this platform's entry is read, so a
  // missing package is an error only for a newer release. With 0.1.9 running, "0.1.9" and "0.1"
  // give none, while "0.1.10" goes on.
  if (*order <= 0) return std::optional<Update>();
  auto* platform = member(*platforms, std::string(kUpdatePlatform).c_str());
  if (!platform) return bad(fmt::format("no package for {}", kUpdatePlatform));
  auto* url = member(*platform, "url");
  auto* signature = member(*platform, "signature");
  if (!url || !url->is_string() || !signature || !signature->is_string()) {
    return bad(fmt::format("no \"url\" and \"signature\" strings for {}", kUpdatePlatform));
  }
  return std::optional<Update>(
      Update{version->get<std::string>(), url->get<std::string>(), signature->get<std::string>()});
}

// The announced version is part of the check: a package signed as 0.1.5 but announced as 0.1.6 is
// refused.
Expected<void, std::string> Updater::verify(const Update& update, std::string_view package) const {
  return verify_package(*key_, update.signature, package, update.version, kUpdatePlatform);
}

Expected<Bytes, std::string> Updater::download(const Update& update) const {
  // A signature that cannot be ours fails before anything is downloaded.
  if (auto form = check_signature_form(update.signature); !form) return unexpected(form.error());
  auto body = get(update.url, options_.max_package_bytes);
  if (!body) return body;
  auto verified = verify(update, *body);
  if (!verified) return unexpected(verified.error());
  return body;
}

Expected<void, std::string> Updater::install(const Update& update, std::string_view package,
                                             AfterInstall after) const {
  // The bytes may have waited in memory since the download, until the player answered or the
  // program ended, so the check is made on exactly what is installed.
  auto verified = verify(update, package);
  if (!verified) return verified;
  return install_verified(update, package, after);
}

}  // namespace tess
