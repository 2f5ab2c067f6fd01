#include "storage/transactional_storage.h"

#include <unordered_set>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/json.h"

namespace varnel {

void TransactionalStorage::ChangeList::set(std::string key, std::optional<std::string> value) {
  auto it = m_index.find(key);
  if (it != m_index.end()) {
    std::optional<std::string>& current = m_entries[it->second].second;
    if (m_openSavepoints > 0) {
      m_undo.push_back(Undo{it->second, false, std::move(current)});
    }
    current = std::move(value);
    return;
  }
  if (m_openSavepoints > 0) m_undo.push_back(Undo{m_entries.size(), true, std::nullopt});
  m_index.emplace(key, m_entries.size());
  m_entries.emplace_back(std::move(key), std::move(value));
}

size_t TransactionalStorage::ChangeList::mark() {
  ++m_openSavepoints;
  return m_undo.size();
}

void TransactionalStorage::ChangeList::undoTo(size_t mark) {
  while (m_undo.size() > mark) {
    Undo& undo = m_undo.back();
    if (undo.added) {
      // Entries are only ever appended, and undone newest first: the one added is the last.
      m_index.erase(m_entries.back().first);
      m_entries.pop_back();
    } else {
      m_entries[undo.index].second = std::move(undo.previous);
    }
    m_undo.pop_back();
  }
  keep();
}

void TransactionalStorage::ChangeList::keep() {
  if (m_openSavepoints > 0) --m_openSavepoints;
  // Once no savepoint is open, nothing can be taken back any more.
  if (m_openSavepoints == 0) m_undo.clear();
}

const std::optional<std::string>* TransactionalStorage::ChangeList::find(
    const std::string& key) const {
  auto it = m_index.find(key);
  return it == m_index.end() ? nullptr : &m_entries[it->second].second;
}

namespace {

// A JSON string exactly as the compact dump of the JSON library writes it: quotation mark,
// backslash and control characters escaped, everything else (UTF-8 included) as it is.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace

std::string TransactionalStorage::journalRecord(const ChangeList& changes) {
  // Written straight from the changes: building a JSON object first would copy every value
  // once more before the dump copies it again.
  size_t size = 32;
  for (const auto& [key, value] : changes.entries()) {
    // Nothing is written yet; a value the journal cannot carry fails this transaction alone.
    if (!isValidUtf8(key) || (value && !isValidUtf8(*value))) {
      throw ArgumentError("Storage value is not valid UTF-8", "value");
    }
    size += key.size() + (value ? value->size() : 4) + 8;
  }
  std::string record;
  record.reserve(size);
  record += R"({"version":1,"changes":{)";
  bool first = true;
  for (const auto& [key, value] : changes.entries()) {
    if (!first) record += ',';
    first = false;
    appendJsonString(record, key);
    record += ':';
    if (value) {
      appendJsonString(record, *value);
    } else {
      record += "null";
    }
  }
  record += "}}";
  return record;
}

TransactionalStorage::TransactionalStorage(std::shared_ptr<StorageBackend> backend)
    : m_backend(std::move(backend)),
      m_switchable(dynamic_cast<SwitchableStorageBackend*>(m_backend.get())),
      m_box(dynamic_cast<BoxStorage*>(m_backend.get())) {}

void TransactionalStorage::checkKey(const std::string& key) {
  if (key == kJournalKey) throw ArgumentError("Reserved storage key", "key");
  checkStorageKey(key);
}

std::shared_ptr<TransactionalStorage::Transaction> TransactionalStorage::currentTransaction()
    const {
  auto tx = m_contextKey.get();
  if (tx && !tx->active) throw StateError("Detached work escaped its storage transaction");
  return tx;
}

Task<std::optional<std::string>> TransactionalStorage::read(std::string key) {
  checkKey(key);
  if (auto tx = currentTransaction()) {
    if (const auto* change = tx->changes.find(key)) co_return *change;
    co_return co_await m_backend->read(std::move(key));
  }
  auto readNow = [this, key = std::move(key)] { return m_backend->read(key); };
  co_return co_await exclusive<std::optional<std::string>>(std::move(readNow));
}

Task<void> TransactionalStorage::write(std::string key, std::string value) {
  checkKey(key);
  if (auto tx = currentTransaction()) {
    tx->changes.set(std::move(key), std::move(value));
    co_return;
  }
  auto oneChange = [this, key = std::move(key), value = std::move(value)]() mutable {
    return write(std::move(key), std::move(value));
  };
  co_await atomic(std::move(oneChange));
}

Task<void> TransactionalStorage::remove(std::string key) {
  checkKey(key);
  if (auto tx = currentTransaction()) {
    tx->changes.set(std::move(key), std::nullopt);
    co_return;
  }
  auto oneChange = [this, key = std::move(key)]() mutable { return remove(std::move(key)); };
  co_await atomic(std::move(oneChange));
}

Task<std::vector<std::string>> TransactionalStorage::listKeys(std::string prefix) {
  if (auto tx = currentTransaction()) co_return co_await mergedListing(tx, std::move(prefix));
  auto listNow = [this, prefix = std::move(prefix)] { return mergedListing(nullptr, prefix); };
  co_return co_await exclusive<std::vector<std::string>>(std::move(listNow));
}

Task<bool> TransactionalStorage::contains(std::string key) {
  auto value = co_await read(std::move(key));
  co_return value.has_value();
}

Task<std::vector<std::string>> TransactionalStorage::mergedListing(
    std::shared_ptr<Transaction> tx, std::string prefix) {
  std::vector<std::string> listed = co_await m_backend->listKeys(prefix);
  std::vector<std::string> keys;
  keys.reserve(listed.size());
  for (auto& k : listed) {
    if (k != kJournalKey) keys.push_back(std::move(k));
  }
  if (!tx) co_return keys;

  std::unordered_set<std::string> present(keys.begin(), keys.end());
  bool removedAny = false;
  for (const auto& [key, value] : tx->changes.entries()) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (value) {
      if (present.insert(key).second) keys.push_back(key);
    } else if (present.erase(key)) {
      removedAny = true;
    }
  }
  if (removedAny) {
    std::erase_if(keys, [&](const std::string& k) { return !present.count(k); });
  }
  co_return keys;
}

Task<void> TransactionalStorage::persist(const ChangeList& changes) {
  if (changes.entries().size() == 1) {
    // One change is one frame of the box, which reaches the file whole or is cut off at the
    // next open like a torn journal record: the journal would only write the value twice.
    const auto& [key, value] = changes.entries().front();
    if (!isValidUtf8(key) || (value && !isValidUtf8(*value))) {
      throw ArgumentError("Storage value is not valid UTF-8", "value");
    }
    try {
      if (value) {
        co_await m_backend->write(key, *value);
      } else {
        co_await m_backend->remove(key);
      }
      co_await flushBackend();
    } catch (...) {
      m_needsRecovery = true;
      throw;
    }
    co_return;
  }
  std::string journal = journalRecord(changes);

  try {
    co_await m_backend->write(kJournalKey, std::move(journal));
    co_await flushBackend();
    co_await apply(changes);
  } catch (...) {
    m_needsRecovery = true;
    throw;
  }
}

Task<void> TransactionalStorage::apply(const ChangeList& changes) {
  for (const auto& [key, value] : changes.entries()) {
    if (value) {
      co_await m_backend->write(key, *value);
    } else {
      co_await m_backend->remove(key);
    }
  }
  co_await flushBackend();
  co_await m_backend->remove(kJournalKey);
  co_await flushBackend();
}

Task<void> TransactionalStorage::flushBackend() {
  if (m_switchable) {
    co_await m_switchable->flush();
  } else if (m_box) {
    co_await m_box->flush();
  }
}

Task<void> TransactionalStorage::recover() {
  auto stored = co_await m_backend->read(kJournalKey);
  if (!stored) co_return;
  try {
    OrderedJson record = parseJson(*stored);
    if (!record.is_object()) throw TypeError("Journal is not a JSON object");
    auto version = record.find("version");
    if (version == record.end() || *version != 1) throw FormatError("Journal version");
    auto members = record.find("changes");
    if (members == record.end() || !members->is_object()) {
      throw TypeError("Journal changes are not a JSON object");
    }
    ChangeList changes;
    for (auto it = members->begin(); it != members->end(); ++it) {
      if (it.value().is_string()) {
        changes.set(it.key(), it.value().get<std::string>());
      } else if (it.value().is_null()) {
        changes.set(it.key(), std::nullopt);
      } else {
        throw TypeError("Journal change is neither a text nor null");
      }
    }
    if (changes.find(kJournalKey)) throw FormatError("Recursive journal");
    co_await apply(changes);
  } catch (...) {
    m_needsRecovery = true;
    throw;
  }
}

}  // namespace varnel
