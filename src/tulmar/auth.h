#pragma once
// Authentication, in the smallest form that keeps its contract towards
// start-up: the system administrator's tasks (Tulmar::CreateUpdateSystemAccount
// and Tulmar::ResetSystemAdminMFA, server.h). It goes when the subsystem
// brings the real one.

#include "helpers/duration.h"
