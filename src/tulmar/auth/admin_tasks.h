#pragma once
// The system administrator's tasks at start-up, Tulmar::CreateUpdateSystemAccount
// and Tulmar::ResetSystemAdminMFA (server.h), defined in admin_tasks.cc. Both take
// the waiting transaction lock LockSystemAccount, so instances started
// together run them one after another. Prompts go to standard output,
// answers come from standard input, the password without echo; the
// environment variables of args/options.h are read directly, and the
// password's is removed from the environment once read, so no later child
// process inherits it.

#include "helpers/duration.h"
