// Field-like attributes whose reads and writes are forwarded to accessors of the owner.
#pragma once

#include <cassert>

// Makes a member read and assign like a plain field while the owner's member functions do the
// work. The owner must call setContainer, then getter and setter as needed, before first use; the
// asserts check this.
template <class Container, class ValueType, int nPropType>
class property {
public:
    property() = default;
    // A copy would keep forwarding to the source's owner.
    property(const property&) = delete;
    property& operator=(const property&) = delete;

    void setContainer(Container* cObject) { m_cObject = cObject; }
    void setter(void (Container::*pSet)(ValueType value)) { Set = pSet; }
    void getter(ValueType (Container::*pGet)()) { Get = pGet; }

    ValueType operator=(const ValueType& value)
    {
        assert(m_cObject != nullptr);
        assert(Set != nullptr);
        (m_cObject->*Set)(value);
        // Yields the assigned value without calling the getter.
        return value;
    }

    operator ValueType()
    {
        assert(m_cObject != nullptr);
        assert(Get != nullptr);
        return (m_cObject->*Get)();
    }

private:
    Container* m_cObject = nullptr;
    void (Container::*Set)(ValueType value) = nullptr;
    ValueType (Container::*Get)() = nullptr;
};
