// ResourcePermissionsAttributeTest.cpp - the byte form of the
// resource-permissions attribute, its refused reads and its registration.
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Tandel;

namespace
{
  QByteArray words(std::initializer_list<uint32_t> values)
  {
    QByteArray bytes;
    for (const uint32_t value : values)
      bytes.append(reinterpret_cast<const char*>(&value), 4);
    return bytes;
  }

  /// Reads `bytes` into `attribute`; the exception text, or "" after a good read.
  std::string readInto(AttributeResourcePermissions& attribute, const QByteArray& bytes)
  {
    Wendrel::BundleReaderCore reader(bytes);
    try
    {
      attribute.read(reader);
      return {};
    }
    catch (const std::invalid_argument& error)
    {
      // Malformed bytes are an invalid argument (code 6 in a transaction).
      return error.what();
    }
    catch (const std::exception& error)
    {
      return std::string("other class: ") + error.what();
    }
  }
} // namespace

// Exact bytes of written values; depths are not carried.
TEST(ResourcePermissionsAttribute, GoldenBytes)
{
  struct Row
  {
    const char* name;
    ResourcePermissions value;
    QByteArray bytes;
  };
  const Row rows[] = {
    {"default", {}, QByteArray::fromHex("010000000000000000000000")},
    {"one user Edit",
     {{{7, {Permission::Edit, 0}}}, {}, true},
     QByteArray::fromHex("0100000001000000000000000700000002000000")},
    {"depths dropped, groups after users, flag cleared",
     {{{9, {Permission::View, -1}}, {3, {Permission::Nobody, -2}}}, {{1, {Permission::Owner, -1}}}, false},
     words({0, 2, 1, 3, 4, 9, 1, 1, 3})},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    AttributeResourcePermissions attribute;
    attribute.setValue(row.value);
    EXPECT_EQ(attribute.serializedValue().toHex(), row.bytes.toHex());
  }
  AttributeResourcePermissions attribute;
  bool ok = false;
  EXPECT_EQ(attribute.asString(&ok), QStringLiteral("editors can share"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(attribute.type(), QByteArray("permissions"));
}

// Reads: accepted forms, refused forms that leave the value as it was, and
// which reads count as a change.
TEST(ResourcePermissionsAttribute, ReadsAndRefusals)
{
  struct Row
  {
    const char* name;
    QByteArray bytes;
    std::string error;
    ResourcePermissions expected;
  };
  ResourcePermissions before;
  before.users[5] = {Permission::View, 0};
  const Row rows[] = {
    {"flag 2 means set, first id wins", words({2, 2, 0, 7, 2, 7, 1}), "", {{{7, {Permission::Edit, 0}}}, {}, true}},
    {"group entries", words({0, 0, 1, 4, 4}), "", {{}, {{4, {Permission::Nobody, 0}}}, false}},
    {"level 5", words({1, 1, 0, 7, 5}), "Failed to parse AttributeResourcePermissions", before},
    {"level -1", words({1, 0, 1, 7, 0xffffffffu}), "Failed to parse AttributeResourcePermissions", before},
    {"counts beyond the bytes", words({1, 0x10000000u, 0, 7, 1}), "Failed to parse AttributeResourcePermissions",
     before},
    {"group count beyond the bytes", words({1, 1, 0xffffffffu, 7, 1}), "Failed to parse AttributeResourcePermissions",
     before},
    {"truncated entry", words({1, 1, 0, 7}), "Failed to parse AttributeResourcePermissions", before},
    {"truncated header", words({1, 1}), "Failed to parse AttributeResourcePermissions", before},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    AttributeResourcePermissions attribute;
    attribute.setValue(before);
    int changes = 0;
    attribute.addListener([&] { ++changes; });
    EXPECT_EQ(readInto(attribute, row.bytes), row.error);
    EXPECT_EQ(attribute.value(), row.expected);
    EXPECT_EQ(changes, row.error.empty() ? 1 : 0);
  }

  // Equal after the read: no change; a depth of -1 differs from the read 0.
  AttributeResourcePermissions attribute;
  attribute.setValue({{{7, {Permission::Edit, 0}}}, {}, true});
  int changes = 0;
  attribute.addListener([&] { ++changes; });
  const QByteArray golden = QByteArray::fromHex("0100000001000000000000000700000002000000");
  EXPECT_EQ(readInto(attribute, golden), "");
  EXPECT_EQ(changes, 0);
  attribute.setValue({{{7, {Permission::Edit, -1}}}, {}, true});
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(readInto(attribute, golden), "");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(attribute.value().users.at(7).depth, 0);
}

// The registry makes, writes and reads the type under its id.
TEST(ResourcePermissionsAttribute, Registration)
{
  Wendrel::TypeRegistry registry;
  AttributeResourcePermissions::registerType(registry);
  std::unique_ptr<Attrix::Attribute> made(registry.createAttribute(16777215));
  auto* typed = dynamic_cast<AttributeResourcePermissions*>(made.get());
  ASSERT_NE(typed, nullptr);
  typed->setValue({{{7, {Permission::Edit, 0}}}, {}, true});
  unsigned int typeId = 0;
  unsigned int size = 99;
  const Wendrel::Serializer serializer = registry.createSerializer(typed, typeId, size);
  ASSERT_TRUE(serializer);
  EXPECT_EQ(typeId, 16777215u);
  EXPECT_EQ(size, 0u);
  Wendrel::BundleCore bundle;
  Wendrel::BundleWriterCore writer(bundle);
  serializer(writer);
  EXPECT_EQ(bundle.packet().toHex(), QByteArray("0100000001000000000000000700000002000000"));

  AttributeResourcePermissions other;
  const Wendrel::Deserializer deserializer = registry.createDeserializer(16777215, &other);
  ASSERT_TRUE(deserializer);
  Wendrel::BundleReaderCore reader(bundle.packet());
  deserializer(reader);
  EXPECT_EQ(other.value(), typed->value());
}
