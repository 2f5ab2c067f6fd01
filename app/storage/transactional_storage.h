#pragma once
// Atomic, journaled transactions over another StorageBackend (the secure store). A transaction
// body runs alone, sees its own changes, and its changes reach the store all or nothing: they
// are written first as one journal record, then applied, then the record is deleted. A record
// left by an interrupted commit is replayed before any other access.
//
// The running transaction travels in the task-local context: everything a body starts, directly
// or after further awaits, joins it instead of queueing behind it; work that outlives the body
// and then touches storage fails.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/serial_queue.h"
#include "core/async/task.h"
#include "storage/storage_backend.h"
#include "storage/switchable_storage_backend.h"

// Lambdas handed to awaited calls are always named first: GCC 12 destroys an aggregate
// temporary (a closure among them) twice when it appears inside a co_await expression.

namespace varnel {

// Every access after a commit (or a journal replay) failed half-way: what the store holds is
// uncertain until the process restarts and replays the journal.
class StorageRecoveryRequired : public std::runtime_error {
 public:
  static constexpr const char* kText = "Storage commit uncertain; restart and recover the vault";
  StorageRecoveryRequired() : std::runtime_error(kText) {}
  std::string toString() const { return kText; }
};

class TransactionalStorage final : public StorageBackend {
 public:
  // Reserved: never readable, writable or listed through this class.
  static constexpr const char* kJournalKey = "messenger/_transaction/v1";

  explicit TransactionalStorage(std::shared_ptr<StorageBackend> backend);
  TransactionalStorage(const TransactionalStorage&) = delete;
  TransactionalStorage& operator=(const TransactionalStorage&) = delete;

  // Inside a transaction these see and record the body's own changes; outside, reads and
  // listings queue behind running transactions and each write or remove is a transaction of
  // its own.
  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
  Task<std::vector<std::string>> listKeys(std::string prefix) override;
  Task<bool> contains(std::string key);

  // Runs body (a callable returning Task<R>) as one transaction and returns its result. Inside
  // a running transaction of this store the body joins it and commits nothing by itself.
  // Errors: VaultLockedError before the body runs when the secure store is locked; the body's
  // own error with nothing stored; StorageRecoveryRequired after an uncertain commit.
  template <typename F>
  auto atomic(F body) -> Task<typename std::invoke_result_t<F&>::value_type>;
  // Runs body inside the running transaction as a unit of its own: when the body fails, the
  // changes it recorded are dropped and its error reaches the caller, while the transaction
  // goes on and still commits once. Outside a transaction it is atomic(body).
  template <typename F>
  auto savepoint(F body) -> Task<typename std::invoke_result_t<F&>::value_type>;

  bool needsRecovery() const { return m_needsRecovery; }
  const std::shared_ptr<StorageBackend>& backend() const { return m_backend; }

 private:
  // Pending changes in the order each key was first changed; none means delete.
  //
  // While a savepoint is open every change also notes how to take it back (the key it added,
  // or the value it replaced, moved aside), so that a failed unit costs what it changed, not a
  // copy of everything the transaction holds so far.
  class ChangeList {
   public:
    using Entry = std::pair<std::string, std::optional<std::string>>;
    void set(std::string key, std::optional<std::string> value);
    const std::optional<std::string>* find(const std::string& key) const;
    const std::vector<Entry>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }

    // Opens a savepoint; the mark names it for undoTo or keep.
    size_t mark();
    // Takes back every change made since the mark, newest first, and closes the savepoint.
    void undoTo(size_t mark);
    // Closes the savepoint and keeps its changes (an enclosing savepoint can still undo them).
    void keep();

   private:
    struct Undo {
      size_t index;  // of the entry changed
      bool added;    // the change added the entry; else previous is the value it replaced
      std::optional<std::string> previous;
    };
    std::vector<Entry> m_entries;
    std::unordered_map<std::string, size_t> m_index;
    std::vector<Undo> m_undo;
    size_t m_openSavepoints = 0;
  };

  struct Transaction {
    ChangeList changes;
    bool active = true;  // false from the moment the body ends
  };

  static void checkKey(const std::string& key);
  // The transaction the current context carries, or null; StateError for one that has ended.
  std::shared_ptr<Transaction> currentTransaction() const;

  template <typename R, typename Op>
  Task<R> exclusive(Op op);
  template <typename R, typename Op>
  Task<R> access(Op op);
  template <typename R, typename Op>
  Task<R> recoverThen(Op op);
  template <typename R, typename F>
  Task<R> commit(F body);
  template <typename R, typename F>
  static Task<R> runBody(std::shared_ptr<Transaction> tx, F body);

  // The journal record of these changes: compact JSON, {"version":1,"changes":{...}}.
  static std::string journalRecord(const ChangeList& changes);
  Task<void> recover();
  Task<void> persist(const ChangeList& changes);
  Task<void> apply(const ChangeList& changes);
  Task<void> flushBackend();
  Task<std::vector<std::string>> mergedListing(std::shared_ptr<Transaction> tx,
                                               std::string prefix);

  std::shared_ptr<StorageBackend> m_backend;
  SwitchableStorageBackend* m_switchable;  // m_backend, when it is the secure store
  BoxStorage* m_box;                       // m_backend, when it is a box store
  async::ContextKey<Transaction> m_contextKey{"storage transaction"};
  async::SerialQueue m_queue;
  bool m_needsRecovery = false;
};

template <typename F>
auto TransactionalStorage::atomic(F body) -> Task<typename std::invoke_result_t<F&>::value_type> {
  using R = typename std::invoke_result_t<F&>::value_type;
  if (currentTransaction()) co_return co_await body();
  auto commitBody = [this, body = std::move(body)]() mutable {
    return commit<R>(std::move(body));
  };
  co_return co_await exclusive<R>(std::move(commitBody));
}

template <typename F>
auto TransactionalStorage::savepoint(F body)
    -> Task<typename std::invoke_result_t<F&>::value_type> {
  using R = typename std::invoke_result_t<F&>::value_type;
  const std::shared_ptr<Transaction> tx = currentTransaction();
  if (!tx) co_return co_await atomic(std::move(body));
  const size_t mark = tx->changes.mark();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      co_await body();
      tx->changes.keep();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    try {
      R result = co_await body();
      tx->changes.keep();
      co_return result;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  tx->changes.undoTo(mark);
  std::rethrow_exception(failure);
}

template <typename R, typename Op>
Task<R> TransactionalStorage::exclusive(Op op) {
  auto queued = [this, op = std::move(op)]() mutable { return access<R>(std::move(op)); };
  co_return co_await m_queue.enqueue(std::move(queued));
}

template <typename R, typename Op>
Task<R> TransactionalStorage::access(Op op) {
  if (m_needsRecovery) throw StorageRecoveryRequired();
  // On the secure store the whole access holds the lease, so the box cannot be attached or
  // detached between the journal replay and the end of a commit.
  if (m_switchable) {
    auto leased = [this, op = std::move(op)]() mutable {
      return recoverThen<R>(std::move(op));
    };
    co_return co_await m_switchable->lease(std::move(leased));
  }
  co_return co_await recoverThen<R>(std::move(op));
}

template <typename R, typename Op>
Task<R> TransactionalStorage::recoverThen(Op op) {
  co_await recover();
  co_return co_await op();
}

template <typename R, typename F>
Task<R> TransactionalStorage::commit(F body) {
  if (m_switchable && !m_switchable->isAttached()) throw VaultLockedError();
  auto tx = std::make_shared<Transaction>();
  auto run = [tx, body = std::move(body)]() mutable { return runBody<R>(tx, std::move(body)); };
  if constexpr (std::is_void_v<R>) {
    co_await async::runInContext(m_contextKey, tx, std::move(run));
    if (!tx->changes.empty()) co_await persist(tx->changes);
  } else {
    R result = co_await async::runInContext(m_contextKey, tx, std::move(run));
    if (!tx->changes.empty()) co_await persist(tx->changes);
    co_return result;
  }
}

template <typename R, typename F>
Task<R> TransactionalStorage::runBody(std::shared_ptr<Transaction> tx, F body) {
  // Ends the transaction the moment the body's frame unwinds, before any awaiter (or any work
  // the body left running) gets to run.
  struct End {
    Transaction* tx;
    ~End() { tx->active = false; }
  } end{tx.get()};
  co_return co_await body();
}

}  // namespace varnel
