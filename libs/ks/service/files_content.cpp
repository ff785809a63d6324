// Where duplicate_file reaches document content: through the documents service alone, so the
// copy's body is encrypted, stored and named like any other write.
#include "ks/service/documents.h"
#include "ks/service/files.h"

namespace ks::service {

DuplicateContent document_content() {
  return {[](const core::Ks& ks, const base::Uuid& id) { return read_document(ks, id, false); },
          [](const core::Ks& ks, const base::Uuid& id, base::ByteView bytes) {
            return write_document(ks, id, bytes);
          }};
}

}  // namespace ks::service
