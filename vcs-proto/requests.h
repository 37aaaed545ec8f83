#pragma once

// All request messages of orvix.vcs.VCSService and the method table.
#include "vcs-proto/method_table.h"
#include "vcs-proto/mutation_requests.h"
#include "vcs-proto/read_requests.h"
