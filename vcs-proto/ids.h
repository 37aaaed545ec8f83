#pragma once

// The identifier types of the wire layer.
#include "vcs-proto/change_id.h"
#include "vcs-proto/object_oid.h"
#include "vcs-proto/repo_id.h"
#include "vcs-proto/timestamp.h"
#include "vcs-proto/view_spec.h"
