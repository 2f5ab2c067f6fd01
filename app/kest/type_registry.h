#pragma once
// The type registry: adapters for values outside the built-in encodings, looked up by value when
// writing and by type id when reading. The engine instance is itself the registry every box
// encodes with.
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "kest/value.h"

namespace varnel::kest {

class BinaryReaderImpl;
class BinaryWriterImpl;
class BoxBase;

// Reads and writes the payload of one stored type; the type byte is the adapter's id.
class TypeAdapter {
 public:
  virtual ~TypeAdapter() = default;
  virtual uint8_t typeId() const = 0;
  virtual Value read(BinaryReaderImpl& reader) const = 0;
  virtual void write(BinaryWriterImpl& writer, const ValueObject& value) const = 0;
};

// An adapter together with the value type it serves.
class ResolvedAdapter {
 public:
  template <class T>
  static ResolvedAdapter forType(std::shared_ptr<const TypeAdapter> adapter) {
    return ResolvedAdapter(std::move(adapter), typeid(T),
                           [](const ValueObject& v) { return dynamic_cast<const T*>(&v) != nullptr; });
  }

  const TypeAdapter& adapter() const { return *m_adapter; }
  uint8_t typeId() const { return m_typeId; }
  // The value's runtime type is exactly the served type.
  bool matchesRuntimeType(const ValueObject& value) const {
    return std::type_index(typeid(value)) == m_type;
  }
  // The value is of the served type or of a subtype.
  bool matchesType(const ValueObject& value) const { return m_isInstance(value); }

 private:
  ResolvedAdapter(std::shared_ptr<const TypeAdapter> adapter, const std::type_info& type,
                  bool (*isInstance)(const ValueObject&))
      : m_adapter(std::move(adapter)),
        m_typeId(m_adapter->typeId()),
        m_type(type),
        m_isInstance(isInstance) {}

  std::shared_ptr<const TypeAdapter> m_adapter;
  uint8_t m_typeId;
  std::type_index m_type;
  bool (*m_isInstance)(const ValueObject&);
};

class TypeRegistryImpl {
 public:
  TypeRegistryImpl() = default;
  TypeRegistryImpl(const TypeRegistryImpl&) = delete;
  TypeRegistryImpl& operator=(const TypeRegistryImpl&) = delete;
  virtual ~TypeRegistryImpl() = default;

  // Registers `adapter` for values of type T under the adapter's id; a later registration for
  // the same id replaces the earlier one in its place.
  template <class T>
  void registerAdapter(std::shared_ptr<const TypeAdapter> adapter) {
    add(ResolvedAdapter::forType<T>(std::move(adapter)));
  }

  // In registration order: the first adapter for exactly the value's type, else the first whose
  // type the value is an instance of; null when none serves it.
  const ResolvedAdapter* findAdapterForValue(const ValueObject& value) const;
  const ResolvedAdapter* findAdapterForTypeId(int typeId) const;

  // The open box of that (lower-cased) name without any type check, or null; object lists
  // resolve their box through it. A bare registry has no boxes.
  virtual std::shared_ptr<BoxBase> getBoxWithoutCheckInternal(const std::string& name);

 private:
  void add(ResolvedAdapter adapter);
  std::vector<ResolvedAdapter> m_adapters;
};

// The adapters the engine registers at start, ids 18, 16 and 17.
class DateTimeWithTimezoneAdapter final : public TypeAdapter {
 public:
  static constexpr uint8_t kTypeId = 18;
  uint8_t typeId() const override { return kTypeId; }
  Value read(BinaryReaderImpl& reader) const override;
  void write(BinaryWriterImpl& writer, const ValueObject& value) const override;
};

class DateTimeAdapter final : public TypeAdapter {
 public:
  static constexpr uint8_t kTypeId = 16;
  uint8_t typeId() const override { return kTypeId; }
  Value read(BinaryReaderImpl& reader) const override;
  void write(BinaryWriterImpl& writer, const ValueObject& value) const override;
};

class BigIntAdapter final : public TypeAdapter {
 public:
  static constexpr uint8_t kTypeId = 17;
  uint8_t typeId() const override { return kTypeId; }
  Value read(BinaryReaderImpl& reader) const override;
  void write(BinaryWriterImpl& writer, const ValueObject& value) const override;
};

// Registers the three built-in adapters in their fixed order.
void registerDefaultAdapters(TypeRegistryImpl& registry);

}  // namespace varnel::kest
