#pragma once
// Foreign failures that enter the core as KsErr where the foreign call returns.
#include "ks/model/errors.h"
#include "os/io_error.h"
#include "tallydb/error.h"

namespace ks {

// Not found, permission denied and invalid input: DiskPathInvalid; already exists:
// DiskPathTaken; any other: Unexpected with the error's diagnostic form.
KsErr ks_err_from_io_error(os::IoError err);

// The database engine's failures have no kind of their own: Unexpected with the error's form,
// e.g. "IndexOutOfBounds { index: 5, len: 3 }".
KsErr ks_err_from_db_error(tallydb::DbError err);

}  // namespace ks
