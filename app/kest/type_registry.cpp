/*
 * Keeps the adapters in one list with at most one entry per type id, and implements the built-in
 * adapters for date-times and big integers. Writing finds an adapter by value and reading finds it
 * by type id. Each adapter's read takes the payload fields in the order its write puts them, so
 * the two must change together.
 */
#include "kest/type_registry.h"

#include "kest/adapter_values.h"
#include "kest/binary_reader.h"
#include "kest/binary_writer.h"
#include "kest/box_base.h"
#include "kest/kest_error.h"

namespace varnel::kest {

void TypeRegistryImpl::add(ResolvedAdapter adapter) {
  for (auto& existing : m_adapters) {
    if (existing.typeId() == adapter.typeId()) {
      // Replacing in place keeps the entry's position, which decides between adapters that match
      // only by subtype.
      existing = std::move(adapter);
      return;
    }
  }
  m_adapters.push_back(std::move(adapter));
}

const ResolvedAdapter* TypeRegistryImpl::findAdapterForValue(const ValueObject& value) const {
  const ResolvedAdapter* instanceMatch = nullptr;
  for (const auto& a : m_adapters) {
    if (a.matchesRuntimeType(value)) return &a;
    // A subtype match is only remembered, so an exact match later in the list still wins. The
    // returned pointer goes into the vector, so a later add can invalidate it.
    if (!instanceMatch && a.matchesType(value)) instanceMatch = &a;
  }
  return instanceMatch;
}

const ResolvedAdapter* TypeRegistryImpl::findAdapterForTypeId(int typeId) const {
  for (const auto& a : m_adapters) {
    if (a.typeId() == typeId) return &a;
  }
  return nullptr;
}

std::shared_ptr<BoxBase> TypeRegistryImpl::getBoxWithoutCheckInternal(const std::string&) {
  return nullptr;
}

Value DateTimeWithTimezoneAdapter::read(BinaryReaderImpl& reader) const {
  const int64_t ms = BinaryReaderImpl::toMilliseconds(reader.readDouble());
  const bool isUtc = reader.readByte() != 0;
  return Value(std::make_shared<DateTime>(DateTime::fromMillisecondsSinceEpoch(ms, isUtc)));
}

void DateTimeWithTimezoneAdapter::write(BinaryWriterImpl& writer, const ValueObject& value) const {
  const auto& dt = dynamic_cast<const DateTime&>(value);
  writer.writeInt(dt.millisecondsSinceEpoch());
  writer.writeBool(dt.isUtc());
}

Value DateTimeAdapter::read(BinaryReaderImpl& reader) const {
  const int64_t ms = BinaryReaderImpl::toMilliseconds(reader.readDouble());
  // The constructor is given the milliseconds times 1000: 1500 becomes 1500000.
  return Value(std::make_shared<DateTimeWithoutTZ>(ms * 1000));
}

void DateTimeAdapter::write(BinaryWriterImpl& writer, const ValueObject& value) const {
  writer.writeInt(dynamic_cast<const DateTime&>(value).millisecondsSinceEpoch());
}

Value BigIntAdapter::read(BinaryReaderImpl& reader) const {
  const size_t count = reader.readByte();
  ByteView text = reader.viewBytes(count);
  return Value(std::make_shared<BigInt>(
      BigInt::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))));
}

void BigIntAdapter::write(BinaryWriterImpl& writer, const ValueObject& value) const {
  const std::string& text = dynamic_cast<const BigInt&>(value).decimal();
  // read takes the length from a single byte, so 256 characters would wrap to 0 in the cast below.
  // A minus sign counts as a character too.
  if (text.size() > 255) throw KestError("A big integer can have at most 255 characters.");
  writer.writeByte(static_cast<uint8_t>(text.size()));
  writer.writeString(text, false);
}

// Running this again replaces the three entries by id and adds none.
void registerDefaultAdapters(TypeRegistryImpl& registry) {
  registry.registerAdapter<DateTime>(std::make_shared<DateTimeWithTimezoneAdapter>());
  registry.registerAdapter<DateTimeWithoutTZ>(std::make_shared<DateTimeAdapter>());
  registry.registerAdapter<BigInt>(std::make_shared<BigIntAdapter>());
}

}  // namespace varnel::kest
