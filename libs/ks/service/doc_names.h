#pragma once
// Where each stored version of a document lives: "{data dir}/documents/{id}-{hmac}". The names
// are built and read by the document store (ks/io/docs.h); the services, the sync and the debug
// tools reach them through here.
#include "ks/io/docs.h"

namespace ks::service {

using io::doc_file_exists;
using io::doc_file_name;
using io::doc_file_path;
using io::DocFileKey;
using io::documents_dir;
using io::parse_document_file_name;
using io::pending_doc_file_path;

}  // namespace ks::service
