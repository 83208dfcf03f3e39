/*
 * Both administrator tasks return an error at once, without reading the environment or touching
 * the database, so neither yields a bool.
 */
#include "tulmar/auth.h"

#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

helpers::Res<bool> Tulmar::CreateUpdateSystemAccount() {
  return Error::New("creating or updating the system administrator is not built yet");
}

helpers::Res<bool> Tulmar::ResetSystemAdminMFA() {
  return Error::New("resetting the MFA of a system administrator is not built yet");
}

}  // namespace tulmar::tulmar
