// The Grafana connection flags shared by audit, audit-alerts and push.
#ifndef DASHLIFT_CLI_CONNECTION_H_
#define DASHLIFT_CLI_CONNECTION_H_

#include <string>

#include "audit/auditor.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace dashlift::cli {

// The secret flags as parsed; a secret counts only when its flag was given,
// so that an absent flag leaves room for the environment variable.
struct SecretFlags {
  std::string pass;
  std::string token;
  CLI::Option* passOpt = nullptr;
  CLI::Option* tokenOpt = nullptr;
};

// Declares --grafana, --user, --pass and --token, and --mimir and --org-id
// when withMimir (the commands that run queries).
void addConnectionFlags(CLI::App* app, audit::ConnectionFlags* conn, SecretFlags* secrets,
                        bool withMimir);

// Copies the secrets whose flags were given into conn.
void applySecretFlags(const SecretFlags& secrets, audit::ConnectionFlags* conn);

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_CONNECTION_H_
