// PLACEHOLDER, TO BE DELETED AT MERGE.
//
// The login item and the updater are built in other branches; these stand-ins only let the shell link
// until those land. Every operation fails; nothing tests through them.
#include "src/shell/login_item.h"
#include "src/shell/updater.h"

namespace tessway::shell {

namespace {

constexpr const char* kPending = "not available in this build";

class PendingLoginItem final : public LoginItem {
 public:
  Result<void> enable() override { return MessageError{kPending}; }
  Result<void> disable() override { return MessageError{kPending}; }
  Result<bool> is_enabled() override { return MessageError{kPending}; }
};

class PendingUpdaterBuilder final : public UpdaterBuilder {
 public:
  void set_timeout(std::chrono::milliseconds) override {}
  void set_pubkey(std::string) override {}
  Result<void> set_endpoints(std::vector<std::string>) override { return MessageError{kPending}; }
  Result<std::unique_ptr<Updater>> build() override { return MessageError{kPending}; }
};

}  // namespace

std::unique_ptr<LoginItem> make_login_item(std::string, std::filesystem::path, std::vector<std::string>) {
  return std::make_unique<PendingLoginItem>();
}

std::unique_ptr<UpdaterBuilder> make_updater_builder(const AppContext&, std::filesystem::path) {
  return std::make_unique<PendingUpdaterBuilder>();
}

}  // namespace tessway::shell
