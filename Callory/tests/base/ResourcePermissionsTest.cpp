// ResourcePermissionsTest.cpp - permission documents read into the changes of
// a canvas's or folder's rights (failures thrown from the call, in document
// order) and the engine's permissions written as a permission object.
#include <Callory/base/ResourcePermissions.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace
{
  // Builds the nested map that the permission readers take. Text that is not valid JSON is
  // reported as a failure and then yields an empty map, which reads as a document that changes
  // nothing.
  QMap<QString, QVariant> permissionDocument(const char* json)
  {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object().toVariantMap();
  }

  // The depth defaults to 0, the value used for the entries expected from a parsed document. The
  // serialising tests pass a depth of their own, because there it decides whether an entry counts
  // as inherited.
  Tandel::PermissionEntry permissionAt(Tandel::Permission permission, int32_t depth = 0)
  {
    return Tandel::PermissionEntry{permission, depth};
  }

  TEST(ResourcePermissionsTest, EmptyDocumentChangesNothing)
  {
    auto future = Callory::parsePermissions(permissionDocument("{}"));
    // The future must be complete when the call returns, as the test reads its value at once and
    // has nothing that could drive pending work.
    ASSERT_TRUE(future.isReady());
    const Callory::ResourcePermissions read = future.value();
    EXPECT_TRUE(read.users.empty());
    EXPECT_TRUE(read.groups.empty());
    EXPECT_TRUE(read.removedUsers.empty());
    EXPECT_TRUE(read.removedGroups.empty());
    // An unset optional means that the document did not mention the setting. That differs from
    // false, which asks for a change.
    EXPECT_FALSE(read.editorsCanShare.has_value());
    EXPECT_FALSE(read.linkPermission.has_value());
  }

  TEST(ResourcePermissionsTest, ReadsEveryKey)
  {
    // The users list mixes the accepted spellings of an id: a number, a text holding an integer, a
    // double without fraction, and both ends of the 32-bit range. User 5 occurs three times, as
    // view, edit and again edit through 5.0, and ends as one entry with Edit.
    const auto read = Callory::parsePermissions(permissionDocument(R"({
      "editors_can_share": true,
      "link_permission": "view",
      "groups": [{"id": 7, "permission": "owner"}, {"id": 3, "permission": "removed"}],
      "users": [{"id": 5, "permission": "view"}, {"id": 5, "permission": "edit"},
                {"id": 9, "permission": "none"}, {"id": "11", "permission": "view"},
                {"id": 5.0, "permission": "edit"}, {"id": 12, "permission": "removed"},
                {"id": 2147483647, "permission": "view"}, {"id": "-2147483648", "permission": "view"}]
    })"))
                        .value();
    // Comparing the optional with a plain value also checks that it is set, since an empty
    // optional equals no value.
    EXPECT_EQ(read.editorsCanShare, true);
    EXPECT_EQ(read.linkPermission, Tandel::Permission::View);
    const std::map<int, Tandel::PermissionEntry> groups{{7, permissionAt(Tandel::Permission::Owner)}};
    EXPECT_EQ(read.groups, groups);
    // A principal marked "removed" goes into the set of removed ids and gets no entry in the map.
    // That is why group 3 is missing from the expected groups above.
    EXPECT_EQ(read.removedGroups, std::set<int>{3});
    // A later entry for user 5 replaces the earlier one; a text holding an
    // integer is an id.
    const std::map<int, Tandel::PermissionEntry> users{{5, permissionAt(Tandel::Permission::Edit)},
                                                       {9, permissionAt(Tandel::Permission::None)},
                                                       {11, permissionAt(Tandel::Permission::View)},
                                                       {2147483647, permissionAt(Tandel::Permission::View)},
                                                       {-2147483648, permissionAt(Tandel::Permission::View)}};
    EXPECT_EQ(read.users, users);
    EXPECT_EQ(read.removedUsers, std::set<int>{12});
  }

  // Conflicts are looked for within one list only. Id 5 is removed as a group and given edit as a
  // user, and both must survive.
  TEST(ResourcePermissionsTest, UserAndGroupWithOneIdAreIndependent)
  {
    const auto read = Callory::parsePermissions(permissionDocument(R"({
      "groups": [{"id": 5, "permission": "removed"}],
      "users": [{"id": 5, "permission": "edit"}], "link_permission": "removed", "editors_can_share": null})"))
                        .value();
    EXPECT_EQ(read.removedGroups, std::set<int>{5});
    EXPECT_TRUE(read.groups.empty());
    EXPECT_EQ(read.users.at(5), permissionAt(Tandel::Permission::Edit));
    EXPECT_TRUE(read.removedUsers.empty());
    // For the link there is no separate set of removals, so "removed" is expressed as the level
    // Nobody.
    EXPECT_EQ(read.linkPermission, Tandel::Permission::Nobody);
    // Any value present sets the flag; null reads as false.
    EXPECT_EQ(read.editorsCanShare, false);
  }

  // An empty list is valid and gives the same result as a missing key, so it does not mean that
  // existing principals are to be removed.
  TEST(ResourcePermissionsTest, EmptyListsReadAsEmpty)
  {
    const auto read = Callory::parsePermissions(permissionDocument(R"({"users": [], "groups": []})")).value();
    EXPECT_TRUE(read.users.empty());
    EXPECT_TRUE(read.removedUsers.empty());
    EXPECT_TRUE(read.groups.empty());
    EXPECT_TRUE(read.removedGroups.empty());
  }

  // A document and the exact message its failure must carry. Several documents hold more than one
  // fault, so the message also pins which check runs first.
  struct BadDocumentCase
  {
    const char* document;
    const char* message;
  };

  // googletest finds this overload through the namespace of the type and uses it to describe a
  // failing case. It must therefore stay in the same namespace as the struct.
  void PrintTo(const BadDocumentCase& badCase, std::ostream* out) { *out << badCase.document; }

  class ResourcePermissionsBadDocumentTest : public testing::TestWithParam<BadDocumentCase>
  {};

  TEST_P(ResourcePermissionsBadDocumentTest, ThrowsFromTheCallWithTheFirstFault)
  {
    const auto document = permissionDocument(GetParam().document);
    // The exception is caught by hand because its text is compared as well as its type. An
    // exception of another type is not caught here, and googletest reports it as a failure.
    try
    {
      // The failure must leave the call itself, not arrive as a failed future.
      auto future = Callory::parsePermissions(document);
      // Reached only if the call returned. The message tells whether the future was at least
      // complete.
      FAIL() << "no exception; ready: " << future.isReady();
    }
    catch (const std::invalid_argument& error)
    {
      // Compares the characters; a plain equality check on two C strings would compare pointers.
      EXPECT_STREQ(error.what(), GetParam().message);
    }
  }

  // A missing key and a key of the wrong kind are told apart: without "permission" it is
  // mandatory, while null is present but not a string. Levels are case-sensitive, so "View" is
  // refused and quoted as sent, and an empty level leaves two blanks in the message. The value
  // -2147483649 lies one below the smallest accepted id.
  INSTANTIATE_TEST_SUITE_P(
    Cases, ResourcePermissionsBadDocumentTest,
    testing::Values(
      BadDocumentCase{R"({"users": {"id": 5}})", "users type is not an array"},
      BadDocumentCase{R"({"users": "5"})", "users type is not an array"},
      BadDocumentCase{R"({"groups": [7]})", "groups array element is not an object"},
      BadDocumentCase{R"({"groups": [null]})", "groups array element is not an object"},
      BadDocumentCase{R"({"users": [{"id": 5}]})", "permission is mandatory"},
      BadDocumentCase{R"({"users": [{"permission": "view"}]})", "id is mandatory"},
      BadDocumentCase{R"({"users": [{"id": 5, "permission": 2}]})", "permission type is not string"},
      BadDocumentCase{R"({"users": [{"id": 5, "permission": null}]})", "permission type is not string"},
      BadDocumentCase{R"({"users": [{"id": 5, "permission": "View"}]})", "Invalid value View for permission"},
      BadDocumentCase{R"({"users": [{"id": 5, "permission": ""}]})", "Invalid value  for permission"},
      BadDocumentCase{R"({"users": [{"id": "five", "permission": "view"}]})", "id is not integer"},
      BadDocumentCase{R"({"users": [{"id": null, "permission": "view"}]})", "id is not integer"},
      BadDocumentCase{R"({"users": [{"id": {"n": 5}, "permission": "view"}]})", "id is not integer"},
      BadDocumentCase{R"({"users": [{"id": [5], "permission": "view"}]})", "id is not integer"},
      // Ids outside the 32-bit range are refused, not wrapped onto another
      // principal (4294967301 would otherwise be user 5).
      BadDocumentCase{R"({"users": [{"id": 4294967301, "permission": "view"}]})", "id is not integer"},
      BadDocumentCase{R"({"users": [{"id": "4294967301", "permission": "view"}]})", "id is not integer"},
      BadDocumentCase{R"({"users": [{"id": -2147483649, "permission": "view"}]})", "id is not integer"},
      BadDocumentCase{R"({"users": [{"id": 1e300, "permission": "view"}]})", "id is not integer"},
      // The id is checked before the permission.
      BadDocumentCase{R"({"users": [{"id": "x"}]})", "id is not integer"},
      BadDocumentCase{R"({"users": [{"id": 5, "permission": "view"}, {"id": 5, "permission": "removed"}]})",
                      "users tag contains conflicting permissions for the principal with id 5"},
      BadDocumentCase{R"({"users": [{"id": 5, "permission": "removed"}, {"id": 5, "permission": "view"}]})",
                      "users tag contains conflicting permissions for the principal with id 5"},
      // The smallest conflicting id is named.
      BadDocumentCase{R"({"groups": [{"id": 9, "permission": "removed"}, {"id": 4, "permission": "removed"},
                                     {"id": 9, "permission": "edit"}, {"id": 4, "permission": "view"}]})",
                      "groups tag contains conflicting permissions for the principal with id 4"},
      // A bad element ends the read before a conflict of the same list shows.
      BadDocumentCase{R"({"users": [{"id": 5, "permission": "view"}, {"id": 5, "permission": "removed"}, 3]})",
                      "users array element is not an object"},
      // Order of the checks: link permission, then groups, then users.
      BadDocumentCase{R"({"users": 1, "groups": 2, "link_permission": "all"})",
                      "Invalid value all for link_permission"},
      BadDocumentCase{R"({"users": 1, "groups": 2})", "groups type is not an array"},
      BadDocumentCase{R"({"users": [{"id": 1}], "groups": [{"id": 2, "permission": "x"}]})",
                      "Invalid value x for permission"},
      // A placeholder inside the client's text is not filled.
      BadDocumentCase{R"({"link_permission": "%2"})", "Invalid value %2 for link_permission"}));

  // One list names at most maxPrincipalsPerList principals (each is an
  // engine call of its own); a list at the bound is read whole.
  TEST(ResourcePermissionsTest, PrincipalsPerListAreBounded)
  {
    // Writes a document with the given number of users. For a count of 2 the list holds ids 1 and
    // 2, with a comma before every entry but the first.
    const auto list = [](int count) {
      QByteArray text = R"({"users": [)";
      // The ids must be distinct, because repeated ids collapse into one entry and the size check
      // below would then count fewer users than the list has entries.
      for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + QByteArray(R"({"id": )") + QByteArray::number(i + 1) + R"(, "permission": "view"})";
      return text + "]}";
    };
    // The byte array from the helper is a temporary, so its data pointer is valid only within this
    // full expression. It must not be stored and used later.
    const Callory::ResourcePermissions atBound =
      Callory::parsePermissions(permissionDocument(list(Callory::maxPrincipalsPerList).constData())).get();
    EXPECT_EQ(atBound.users.size(), size_t(Callory::maxPrincipalsPerList));
    try
    {
      (void)Callory::parsePermissions(permissionDocument(list(Callory::maxPrincipalsPerList + 1).constData()));
      FAIL() << "a list over the bound was read";
    }
    catch (const std::invalid_argument& error)
    {
      // The number is written out here while the lists are sized from the constant, so the two
      // have to be kept in step.
      EXPECT_STREQ(error.what(), "users holds more than 1000 entries");
    }
  }

  // The single steps differ from parsePermissions in how they fail: they return a completed future
  // that holds the exception, where parsePermissions throws from the call. Code that uses a step
  // directly has to look into the future to see the failure.
  TEST(ResourcePermissionsTest, StepsReportAsCompletedFutures)
  {
    auto level = Callory::parsePermission("owner", "permission");
    ASSERT_TRUE(level.isReady());
    EXPECT_EQ(level.value(), Tandel::Permission::Owner);

    // The second argument is the name of the key being read. It affects the message, as the text
    // checked below ends in link_permission.
    auto bad = Callory::parsePermission("Owner", "link_permission");
    ASSERT_TRUE(bad.isReady());
    ASSERT_TRUE(bad.hasException());
    // Two checks in one: the inner handler compares the text, and the outer macro checks the type.
    // The rethrow is needed, since without it the macro would see no exception and fail.
    EXPECT_THROW(
      {
        try
        {
          bad.value();
        }
        catch (const std::invalid_argument& error)
        {
          EXPECT_STREQ(error.what(), "Invalid value Owner for link_permission");
          throw;
        }
      },
      std::invalid_argument);

    // This step reads one element of a list and reports "removed" as the level Nobody. In the
    // result of parsePermissions such a principal appears among the removed ids instead.
    auto principal = Callory::parsePrincipalPermission(permissionDocument(R"({"id": 42, "permission": "removed"})"));
    ASSERT_TRUE(principal.isReady());
    EXPECT_EQ(principal.value(), std::make_pair(42, Tandel::Permission::Nobody));

    // A missing list is no error and gives an empty pair of entries and removals. A key that is
    // present but holds no array is refused, as the bad documents above show.
    auto absent = Callory::parsePrincipalPermissions(permissionDocument("{}"), "users");
    ASSERT_TRUE(absent.isReady());
    EXPECT_TRUE(absent.value().first.empty());
    EXPECT_TRUE(absent.value().second.empty());
  }

  // Writing is not the exact reverse of reading: "removed" is read as Nobody, but Nobody is
  // written as "unknown". Values outside the enumeration, above as well as below it, get the same
  // name instead of failing.
  TEST(ResourcePermissionsTest, LevelNames)
  {
    EXPECT_EQ(Callory::permissionName(Tandel::Permission::None), "none");
    EXPECT_EQ(Callory::permissionName(Tandel::Permission::View), "view");
    EXPECT_EQ(Callory::permissionName(Tandel::Permission::Edit), "edit");
    EXPECT_EQ(Callory::permissionName(Tandel::Permission::Owner), "owner");
    EXPECT_EQ(Callory::permissionName(Tandel::Permission::Nobody), "unknown");
    EXPECT_EQ(Callory::permissionName(static_cast<Tandel::Permission>(17)), "unknown");
    EXPECT_EQ(Callory::permissionName(static_cast<Tandel::Permission>(-1)), "unknown");
  }

  TEST(ResourcePermissionsTest, WritesPrincipalsInIdOrderWithInheritance)
  {
    Tandel::ResourcePermissions permissions;
    // The ids are added as 30, 4, 1000 and expected as 4, 30, 1000, so the output follows the
    // numeric id. Sorting them as texts would put 1000 first.
    permissions.users.emplace(30, permissionAt(Tandel::Permission::View, -2));
    permissions.users.emplace(4, permissionAt(Tandel::Permission::Owner, -1));
    permissions.users.emplace(1000, permissionAt(Tandel::Permission::Nobody, -1));
    permissions.groups.emplace(2, permissionAt(Tandel::Permission::Edit, -1));
    permissions.editorsCanShare = false;

    // Shown on a resource at depth -1: entries at -1 are its own, -2 above it.
    const QJsonObject expected{
      {"groups", QJsonArray{QJsonObject{{"id", 2}, {"permission", "edit"}, {"inherited", false}}}},
      {"users", QJsonArray{QJsonObject{{"id", 4}, {"permission", "owner"}, {"inherited", false}},
                           QJsonObject{{"id", 30}, {"permission", "view"}, {"inherited", true}},
                           QJsonObject{{"id", 1000}, {"permission", "unknown"}, {"inherited", false}}}},
      {"editors_can_share", false}};
    const QJsonObject written = Callory::serializeResourcePermissions(permissions, -1);
    // QJsonObject equality ignores the order of keys, but the order of array elements counts,
    // which is what makes this check the id order. On failure the written JSON is printed in
    // compact form.
    EXPECT_EQ(written, expected) << QJsonDocument(written).toJson(QJsonDocument::Compact).toStdString();

    // The link variant must equal the plain object plus one key, so the expected value is built
    // from a copy. The second insert replaces the key's value and adds no second one.
    QJsonObject withLink = expected;
    withLink.insert("link_permission", "edit");
    EXPECT_EQ(Callory::serializePermissionsWithLink(permissions, Tandel::Permission::Edit, -1), withLink);
    withLink.insert("link_permission", "unknown");
    EXPECT_EQ(Callory::serializePermissionsWithLink(permissions, Tandel::Permission::Nobody, -1), withLink);
  }

  TEST(ResourcePermissionsTest, EmptyPermissionsWriteEmptyArrays)
  {
    // Empty lists are written as empty arrays and not left out, so a reader finds all three keys.
    // The true comes from a default-constructed permissions object, where the flag is on.
    const QJsonObject expected{{"groups", QJsonArray()}, {"users", QJsonArray()}, {"editors_can_share", true}};
    EXPECT_EQ(Callory::serializeResourcePermissions(Tandel::ResourcePermissions(), 0), expected);
  }

  // An entry is inherited when its depth is lower than that of the resource shown: -1 against 0
  // and -3 against 2 are inherited, 0 or 1 against 0 are not. Compared as unsigned numbers, -1
  // would become the largest value and the answer for it would flip.
  TEST(ResourcePermissionsTest, InheritedComparesDepthsAsSignedNumbers)
  {
    EXPECT_EQ(Callory::serializePrincipalPermission(8, permissionAt(Tandel::Permission::View, 0), 0).value("inherited"),
              QJsonValue(false));
    EXPECT_EQ(
      Callory::serializePrincipalPermission(8, permissionAt(Tandel::Permission::View, -1), 0).value("inherited"),
      QJsonValue(true));
    EXPECT_EQ(Callory::serializePrincipalPermission(8, permissionAt(Tandel::Permission::View, 1), 0).value("inherited"),
              QJsonValue(false));
    EXPECT_EQ(
      Callory::serializePrincipalPermission(8, permissionAt(Tandel::Permission::View, -3), 2).value("inherited"),
      QJsonValue(true));
    // Compares the whole object, so an additional or renamed key fails here even though the checks
    // above look only at "inherited".
    const QJsonObject principal{{"id", 8}, {"permission", "view"}, {"inherited", false}};
    EXPECT_EQ(Callory::serializePrincipalPermission(8, permissionAt(Tandel::Permission::View, 0), 0), principal);
  }
} // namespace
