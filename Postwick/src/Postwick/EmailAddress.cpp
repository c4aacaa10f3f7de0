// Postwick/EmailAddress.cpp - a mailbox address with an optional display name.
#include <Postwick/EmailAddress.hpp>

// Keeps an address and a display name exactly as given. The getters return references to the
// members, so a later setter call changes what a held reference shows.
EmailAddress::EmailAddress(const QString& address, const QString& name) : m_address(address), m_name(name) {}

EmailAddress::~EmailAddress() = default;

void EmailAddress::setName(const QString& name) { m_name = name; }

void EmailAddress::setAddress(const QString& address) { m_address = address; }

const QString& EmailAddress::getName() const { return m_name; }

const QString& EmailAddress::getAddress() const { return m_address; }
