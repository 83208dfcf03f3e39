#pragma once
// The UI-server configuration. All UI servers share the configs rows of id
// 0 and type "ui-server"; they receive UIServerConfig, built afresh from the
// database each time: the rows that carry an override, and the certificates
// the override of "certificates" lists, each with its PEM material and key
// (the UI servers serve them). It goes out on v1.uiserver.configure after a
// configuration change, after a change to a listed certificate, every 300 s
// from every instance (config/uiserver_config_task.cc), and as the reply on
// v1.uiserver.request.
//
// Only the id list of the "certificates" override is kept between builds:
// Tulmar::uiServerCertIDs, a fresh list swapped in whole on every refresh
// and build, never changed once published; the last swap wins. No lock, no
// guard: broadcasts from several threads or instances may overlap, and the
// UI servers take repeated identical payloads. Nothing here changes a row
// beside the seeding, and no failure stops the server. Log lines and errors
// name certificates by id and name, never by their material.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ds/certificate.h"
#include "ds/config.h"
#include "ds/description.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

class Tulmar;
class apiHandler;
struct EmptyPayload;

// The UI servers' payload. Configs: the override rows in database order,
// [] when none. Certificates: the listed ones that resolved, in list order,
// as database certificates with their PEM texts; null when no id is listed,
// [] when ids are listed and none resolved.
struct UIServerConfig {
  ds::List<ds::Config> Configs;
  ds::List<ds::CertificateTLS> Certificates;

  static const ds::Description& Describe();
};

// Reads one certificate by id; an error when it cannot be read.
using CertificateLoader = std::function<helpers::Res<ds::CertificateTLS>(int64_t id)>;

// Inserts a row, with the registry's default and set from "default", for
// every UI-server option that has none; existing rows, overrides included,
// are left alone. Logs "Seeded %d UI server config defaults" when it wrote
// any. Errors: "reading existing ui-server config: %w", "seeding ui-server
// config: %w". No lock: instances starting together land on each other's
// rows through the upsert.
helpers::Error seedUIServerConfig(dbl::DBL& db);

// The UI-server rows with an override, in database order.
helpers::Res<std::vector<ds::Config>> uiServerOverrides(const Tulmar& t);

// The ids of the first "certificates" row's override; empty without such a
// row, or when the override does not parse (logged).
std::vector<int64_t> uiServerCertIDs(const std::vector<ds::Config>& rows);

// The override rows and the listed certificates; the id list is swapped
// into the server first. Only a failed read of the rows fails it ("loading
// ui-server overrides: %w"); a certificate that does not resolve is left
// out.
helpers::Res<UIServerConfig> uiServerConfigPayload(Tulmar& t);

// The listed certificates that load, may be handed out and materialise, in
// list order; each one left out is logged. An expired one is sent, with a
// warning. Null for an empty list.
ds::List<ds::CertificateTLS> resolveUIServerCertificates(const CertificateLoader& load,
                                                         const std::vector<int64_t>& ids);

// The configuration API's check of a "certificates" override: the parse
// error unchanged, or "certificate with ID %d does not exist" for the first
// id that does not load. Whether a certificate is obtained or expired is
// not looked at; "" passes.
helpers::Error validateUIServerCertificates(const CertificateLoader& load, std::string_view text);

// Publishes the payload on v1.uiserver.configure and flushes. The payload's
// error unchanged, "broadcasting ui-server config: %w", or the flush's.
helpers::Error broadcastUIServerConfig(Tulmar& t);

// After certificate `id` changed: refreshes the id list and, when it lists
// `id`, broadcasts. Id 0 does nothing. Runs on the caller's thread; every
// failure is logged, none reaches the caller.
void broadcastUIServerCertificate(Tulmar& t, int64_t id);

// The periodic re-send: broadcasts, logging a failure.
void reconcileUIServerConfig(Tulmar& t);

// Handler of v1.uiserver.request: answers on `reply` with the payload, or,
// when it cannot be built (logged), with {"configs":[],"certificates":null}.
void UIServerConfigRequest(const apiHandler& h, const std::string& subject, const std::string& reply,
                           EmptyPayload payload);

}  // namespace tulmar::tulmar
