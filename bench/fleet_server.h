#pragma once
// A server object on a scratch database seeded with the fleet's tokens, its
// statements recorded: what the benches that drive agent and router
// sessions in process stand on.

#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fleet.h"
#include "dbl/dbl.h"
#include "dbl/pool.h"
#include "dbm/memdb.h"
#include "helpers/heap.h"
#include "log/log.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"
#include "tulmar/server.h"

namespace tulmar::testsupport {

struct FleetServer {
  std::unique_ptr<SchemaDatabase> clone;
  StatementRecorder recorder;
  dbm::MemoryDB store;
  ::tulmar::tulmar::Tulmar t;
  std::vector<FleetToken> fleet;
  std::vector<EVP_PKEY*> publicKeys;  // prebuilt, for the floor
  std::string error;

  // False, with `error` set, when the database or the pool is not there.
  bool Start(int logLevel) {
    helpers::KeepFreedMemory();  // as the server's start does
    log::InitNewLogger(STDERR_FILENO, logLevel);
    auto c = SchemaDatabase::Create();
    if (!c.ok()) return fail(c.err().text());
    clone = std::move(*c);
    fleet = MakeFleetTokens();
    for (const FleetToken& tok : fleet) publicKeys.push_back(FleetPublicKey(tok));
    if (auto done = QueryValue(clone->conninfo(), FleetSeedSQL(fleet)); !done.ok()) return fail(done.err().text());
    auto pool = RecordedPool(clone->conninfo(), recorder);
    if (!pool.ok()) return fail(pool.err().text());
    t.dbl = std::make_shared<dbl::DBL>();
    if (auto err = t.dbl->InitFromDB(*pool, "bench", false, &store)) return fail(err.text());
    t.memdb = &store;
    t.SetVersion("7.6.0");
    t.UID = kFleetUID;
    return true;
  }

  ~FleetServer() {
    for (EVP_PKEY* k : publicKeys) EVP_PKEY_free(k);
    if (t.dbl) t.dbl->Close();
  }

 private:
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
};

}  // namespace tulmar::testsupport
