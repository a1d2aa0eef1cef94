#pragma once

#include <string_view>

#include "core/result.hpp"
#include "store/object_table.hpp"

namespace view {

// What a store's write answers: true for a new object; 412 "precondition failed"; 403 naming the
// no-uid-conflict condition of namespace `conditionNs` (RFC 4791 5.3.2.1, RFC 6352 6.3.2.1) with
// the path that holds the UID (the request path itself when the object there has another UID);
// 403 for a UID past the store's maximum; 503 when concurrent stores of the path kept the store
// from completing.
core::Result<bool> PutAnswer(core::Result<store::PutResult> put, std::string_view conditionNs);

// What a store's delete answers: 412 "precondition failed", 404 with `notFound`.
core::Result<void> RemoveAnswer(core::Result<store::RemoveOutcome> removed,
                                std::string_view notFound);

}  // namespace view
