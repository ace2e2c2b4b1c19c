#pragma once
// Group commit for the store's appends. A save costs the same for one change as for many, and
// while one thread saves, others queue up behind the store lock; each of them saving in turn
// would make every caller pay for all the saves ahead of it. Changes queued while a save is under
// way are applied together in the next transaction and saved once. Internal to the store.

#include <functional>

#include "store/store_transaction.h"

namespace tallyrun::storage {

// Changes transaction.document() (and may append to its log); never commits. Returns whether it
// changed anything: one that returns false must have left the document as it found it.
using DocumentChange = std::function<bool(StoreTransaction& transaction)>;

// Applies `change` to the document and saves it, in one transaction that may also hold changes
// other threads queued at the same time, applied in the order they were queued. Returns once the
// save that holds the change has succeeded; throws what the transaction threw otherwise, and then
// no change of that transaction is on disk. A change that throws fails every change of its
// transaction, so a change may throw only for what would fail them all (a damaged section, no
// memory); anything particular to one caller is checked before it queues, or, when only the
// document can tell, makes the change leave the document alone and report false (its caller then
// fails on its own). A transaction in which no change changed anything saves nothing.
//
// `change` runs on whichever thread leads the transaction, and only while its caller waits here.
// A thread that already holds the store lock applies its change alone in a nested transaction.
void commit_grouped(const DocumentChange& change);

}  // namespace tallyrun::storage
