// Loads the device credential with the libsecret keychain in whatever session this process was started
// in, and prints the outcome: the message, or "credential <size>". For tests that need a session of their
// own making (no bus, a bus without a Secret Service).
#include <cstdio>

#include "src/main/device_credential.h"
#include "src/shell/linux/libsecret_keychain.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: credential_probe SERVICE STORAGE_DIR\n");
    return 2;
  }
  auto keychain = tessway::shell::make_libsecret_keychain();
  auto credential = tessway::load_device_credential(*keychain, argv[1], argv[2]);
  if (credential) {
    std::printf("credential %zu\n", credential.value().size());
  } else {
    std::printf("%s\n", credential.error().c_str());
  }
  return 0;
}
