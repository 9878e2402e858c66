#pragma once

// What a test needs to put a broker on a bus of its own and ask it:
//
//     if (auto reason = PrivateBus::missing_requirement()) GTEST_SKIP() << *reason;
//     PrivateBus bus;
//     StandInBroker broker(bus, StandInBehaviour::answering_after(300ms));
//     ... run a program with DBUS_SYSTEM_BUS_ADDRESS=bus.address() ...
//
// Declare the bus before the broker, so that the broker goes first.

#include "brokers.hpp"
#include "bus_client.hpp"
#include "private_bus.hpp"
