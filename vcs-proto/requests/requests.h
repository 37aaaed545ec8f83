#pragma once

// All request messages of orvix.vcs.VCSService and the method table.
#include "vcs-proto/requests/method_table.h"
#include "vcs-proto/requests/mutation_requests.h"
#include "vcs-proto/requests/read_requests.h"
