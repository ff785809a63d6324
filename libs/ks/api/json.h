#pragma once
// JSON of every record: the machinery (json_core.h) with the forms of the model's and the API's
// leaf types (json_model.h). Include this header, not the parts, so that every record is written
// and read with the same forms wherever it is used.
#include "ks/api/json_model.h"       // IWYU pragma: export
#include "ks/encoding/json_core.h"   // IWYU pragma: export
#include "ks/encoding/json_value.h"  // IWYU pragma: export
