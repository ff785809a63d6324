/*
 * Sets the four usage items through usage_item and leaves the other members at their defaults.
 */
#include "ks/model/status.h"

namespace ks::model {

Status initial_status() {
  Status s;
  s.usage.synced = usage_item(0);
  s.usage.local = usage_item(0);
  s.usage.added = usage_item(0);
  s.usage.freed = usage_item(0);
  return s;
}

}  // namespace ks::model
