#pragma once
// Where each stored version of a document lives: "{data dir}/documents/{id}-{hmac}". The names
// are built and read by the document store (ks/core/docs.h); the services, the sync and the debug
// tools reach them through here.
#include "ks/core/docs.h"

namespace ks::service {

using core::doc_file_exists;
using core::doc_file_name;
using core::doc_file_path;
using core::DocFileKey;
using core::documents_dir;
using core::parse_document_file_name;
using core::pending_doc_file_path;

}  // namespace ks::service
