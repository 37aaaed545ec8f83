#pragma once

// The identifier types of the wire layer.
#include "vcs-proto/ids/change_id.h"
#include "vcs-proto/ids/object_oid.h"
#include "vcs-proto/ids/repo_id.h"
#include "vcs-proto/ids/timestamp.h"
#include "vcs-proto/ids/view_spec.h"
