// The property template: forwarding to the owner, and the assertions that guard unbound accessors.
#include <gtest/gtest.h>

#include <string>

#include "common/Property.h"

namespace {

// An owner with one property of each kind plus one it never binds.
class Owner {
public:
    property<Owner, int, 1> ReadOnly;
    property<Owner, int, 2> WriteOnly;
    property<Owner, int, 3> Clamped;
    property<Owner, std::string, 3> Name;
    property<Owner, int, 3> Unbound;

    Owner()
    {
        ReadOnly.setContainer(this);
        ReadOnly.getter(&Owner::GetReadOnly);
        WriteOnly.setContainer(this);
        WriteOnly.setter(&Owner::SetWriteOnly);
        Clamped.setContainer(this);
        Clamped.getter(&Owner::GetClamped);
        Clamped.setter(&Owner::SetClamped);
        Name.setContainer(this);
        Name.getter(&Owner::GetName);
        Name.setter(&Owner::SetName);
    }

    int GetReadOnly() { return m_value; }
    void SetWriteOnly(int v) { m_value = v; }
    int GetClamped() { return m_clamped; }
    void SetClamped(int v) { m_clamped = v > 100 ? 100 : v; }
    std::string GetName() { return m_name; }
    void SetName(std::string v) { m_name = std::move(v); }

    int m_value = 0;
    int m_clamped = 0;
    std::string m_name;
};

}  // namespace

TEST(Property, ForwardsToTheOwnersAccessors)
{
    Owner o;
    o.WriteOnly = 42;
    EXPECT_EQ(o.m_value, 42);
    EXPECT_EQ(static_cast<int>(o.ReadOnly), 42);
    o.m_value = 7;  // reads see the owner's current state; the property holds no copy
    EXPECT_EQ(static_cast<int>(o.ReadOnly), 7);
}

TEST(Property, AssignmentReturnsTheValuePassedIn)
{
    Owner o;
    const int returned = (o.Clamped = 500);
    EXPECT_EQ(returned, 500);
    EXPECT_EQ(static_cast<int>(o.Clamped), 100);
}

TEST(Property, StringReadsAreFreshCopies)
{
    Owner o;
    o.Name = std::string("board");
    // References bind to what each read returns: a copy of its own, not the owner's member or a
    // value the property keeps.
    const std::string& first = o.Name;
    const std::string& second = o.Name;
    EXPECT_NE(&first, &second);
    EXPECT_NE(&first, &o.m_name);
    o.m_name = "renamed";
    EXPECT_EQ(first, "board") << "an earlier read keeps its value";
    EXPECT_EQ(static_cast<std::string>(o.Name), "renamed") << "a new read sees the owner's state";
}

using PropertyDeathTest = ::testing::Test;

TEST_F(PropertyDeathTest, ReadingWriteOnlyFailsTheGetterCheck)
{
    Owner o;
    EXPECT_DEATH({ [[maybe_unused]] int v = o.WriteOnly; }, "Property\\.h.*operator ValueType.*Get != nullptr");
}

TEST_F(PropertyDeathTest, WritingReadOnlyFailsTheSetterCheck)
{
    Owner o;
    EXPECT_DEATH({ o.ReadOnly = 1; }, "Property\\.h.*operator=.*Set != nullptr");
}

TEST_F(PropertyDeathTest, UnboundPropertyFailsTheOwnerCheckFirst)
{
    Owner o;
    EXPECT_DEATH({ [[maybe_unused]] int v = o.Unbound; }, "Property\\.h.*m_cObject != nullptr");
    EXPECT_DEATH({ o.Unbound = 1; }, "Property\\.h.*m_cObject != nullptr");
}
