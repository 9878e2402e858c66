// The fixtures that put a broker on a private bus: the bus comes and goes with
// its folder, the stand-in answers as it was told to, and the real broker
// answers as it does on a desktop. Tests of the report against them build on
// these, so a fixture that answers wrongly must fail here first.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_fixtures.hpp"
#include "run_process.hpp"
#include "temporary_files.hpp"

namespace {

using namespace std::chrono_literals;
using broker_fixtures::BrokerLimits;
using broker_fixtures::BusClient;
using broker_fixtures::PrivateBus;
using broker_fixtures::PropertyAnswer;
using broker_fixtures::RealBroker;
using broker_fixtures::StandInBehaviour;
using broker_fixtures::StandInBroker;

constexpr std::string_view timeout_error = "org.freedesktop.DBus.Error.Timeout";
constexpr std::string_view access_denied_error = "org.freedesktop.DBus.Error.AccessDenied";
constexpr std::string_view unknown_method_error = "org.freedesktop.DBus.Error.UnknownMethod";

// A bound for calls that are meant to be answered: far beyond any answer's time,
// only there so that a broker that hangs fails the test.
constexpr auto answered_bound = 5s;

struct Property {
    std::string_view name;
    std::string_view signature;
};
constexpr Property max_realtime_priority{"MaxRealtimePriority", "i"};
constexpr Property min_nice_level{"MinNiceLevel", "i"};
constexpr Property rttime_usec_max{"RTTimeUSecMax", "x"};
constexpr Property all_properties[] = {max_realtime_priority, min_nice_level, rttime_usec_max};

std::int64_t value_of(const BrokerLimits& limits, const Property& property) {
    if (property.name == max_realtime_priority.name) {
        return limits.max_realtime_priority;
    }
    if (property.name == min_nice_level.name) {
        return limits.min_nice_level;
    }
    return limits.rttime_usec_max;
}

std::string describe(const PropertyAnswer& answer) {
    if (answer.value) {
        return answer.signature + " " + std::to_string(*answer.value);
    }
    return "error " + answer.error_name + ": " + answer.error_message;
}

// Each property read once: its value and the type it came in must be the
// broker's, the wrong width would break a client that reads the variant strictly.
void expect_limits(BusClient& client, const BrokerLimits& limits) {
    for (const auto& property : all_properties) {
        const auto answer = client.get_broker_property(property.name, answered_bound);
        ASSERT_TRUE(answer.value) << property.name << ": " << describe(answer);
        EXPECT_EQ(answer.signature, property.signature) << property.name;
        EXPECT_EQ(*answer.value, value_of(limits, property)) << property.name;
    }
}

class BrokerFixtureTest : public testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = PrivateBus::missing_requirement()) {
            GTEST_SKIP() << *reason;
        }
        bus_.emplace();
    }

    PrivateBus& bus() { return *bus_; }

  private:
    std::optional<PrivateBus> bus_;
};

bool has_gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(PrivateBusTest, ListensInItsFolderAndTakesTheFolderAlongWhenItGoes) {
    if (auto reason = PrivateBus::missing_requirement()) {
        GTEST_SKIP() << *reason;
    }
    std::filesystem::path directory;
    pid_t daemon = -1;
    {
        PrivateBus bus;
        directory = bus.directory();
        daemon = bus.pid();
        const auto socket = directory / "system_bus_socket";
        EXPECT_EQ(bus.address().rfind("unix:path=" + socket.string() + ",", 0), 0u)
            << bus.address();
        // Programs that tests run as other users must reach the socket.
        EXPECT_EQ(
            std::filesystem::status(directory).permissions() & std::filesystem::perms::others_exec,
            std::filesystem::perms::others_exec);
        BusClient client(bus.address());
        EXPECT_TRUE(client.name_has_owner("org.freedesktop.DBus"));
        EXPECT_FALSE(client.name_has_owner(broker_fixtures::broker_name));
    }
    EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
    EXPECT_TRUE(has_gone(daemon)) << "the bus daemon " << daemon << " outlived its bus";
}

TEST_F(BrokerFixtureTest, StandInOwnsTheNameUntilItGoes) {
    BusClient client(bus().address());
    pid_t broker_pid = -1;
    {
        StandInBroker broker(bus());
        broker_pid = broker.pid();
        EXPECT_TRUE(client.name_has_owner(broker_fixtures::broker_name));
    }
    EXPECT_TRUE(has_gone(broker_pid)) << "the stand-in " << broker_pid << " outlived its object";
    EXPECT_EQ(client.wait_for_name(broker_fixtures::broker_name, false, 5s),
              BusClient::NameWait::reached);
}

// Values on and off the defaults, at the ends of their ranges, and one past what
// 32 bits hold where the broker sends 64.
class StandInLimitsTest : public BrokerFixtureTest,
                          public testing::WithParamInterface<BrokerLimits> {};

TEST_P(StandInLimitsTest, AnswersEachPropertyWithTheChosenValueAndTheBrokersType) {
    StandInBroker broker(bus(), StandInBehaviour::answering(GetParam()));
    BusClient client(bus().address());
    expect_limits(client, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Limits, StandInLimitsTest,
                         testing::Values(BrokerLimits{},
                                         BrokerLimits{.max_realtime_priority = 99,
                                                      .min_nice_level = -20,
                                                      .rttime_usec_max = 5'000'000'000},
                                         BrokerLimits{.max_realtime_priority = 1,
                                                      .min_nice_level = 19,
                                                      .rttime_usec_max = 0}));

TEST_F(BrokerFixtureTest, StandInAnswersNoSoonerThanItWasToldToAndThenWithTheValues) {
    constexpr auto delay = 400ms;
    StandInBroker broker(bus(), StandInBehaviour::answering_after(delay));
    BusClient client(bus().address());

    // The answer cannot come before the stand-in's timer, so a shorter wait ends unanswered.
    const auto impatient = client.get_broker_property(max_realtime_priority.name, 100ms);
    EXPECT_FALSE(impatient.value) << describe(impatient);
    EXPECT_EQ(impatient.error_name, timeout_error);

    for (const auto& property : all_properties) {
        const auto asked = std::chrono::steady_clock::now();
        const auto answer = client.get_broker_property(property.name, answered_bound);
        const auto waited = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(answer.value) << property.name << ": " << describe(answer);
        EXPECT_EQ(*answer.value, value_of(BrokerLimits{}, property)) << property.name;
        EXPECT_GE(waited, delay) << property.name << " came early";
    }
}

TEST_F(BrokerFixtureTest, StandInThatNeverAnswersLeavesEachCallToItsOwnTimeout) {
    StandInBroker broker(bus(), StandInBehaviour::never_answering());
    BusClient client(bus().address());
    // The name has an owner, so the silence is the broker's and not a missing service.
    ASSERT_TRUE(client.name_has_owner(broker_fixtures::broker_name));
    for (const auto& property : all_properties) {
        const auto answer = client.get_broker_property(property.name, 200ms);
        EXPECT_FALSE(answer.value) << property.name << ": " << describe(answer);
        EXPECT_EQ(answer.error_name, timeout_error) << property.name;
    }
}

TEST_F(BrokerFixtureTest, StandInThatRefusesAnswersEachPropertyWithAccessDenied) {
    StandInBroker broker(bus(), StandInBehaviour::refusing());
    BusClient client(bus().address());
    for (const auto& property : all_properties) {
        const auto answer = client.get_broker_property(property.name, answered_bound);
        EXPECT_FALSE(answer.value) << property.name << ": " << describe(answer);
        EXPECT_EQ(answer.error_name, access_denied_error) << property.name;
    }
}

TEST_F(BrokerFixtureTest, StandInKnowsNoOtherPropertyAndNoGetAllLikeTheRealBroker) {
    StandInBroker broker(bus());
    BusClient client(bus().address());
    const auto unknown = client.get_broker_property("MaxRealtimeNiceLevel", answered_bound);
    EXPECT_FALSE(unknown.value) << describe(unknown);
    EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.UnknownProperty");
    EXPECT_EQ(client.get_all_broker_properties_error(answered_bound), unknown_method_error);
}

// The tests of the report run the utility as users without the capability;
// the bus must let them in and the stand-in answer them.
TEST_F(BrokerFixtureTest, StandInAnswersAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a program as another user";
    }
    const BrokerLimits limits{
        .max_realtime_priority = 7, .min_nice_level = -3, .rttime_usec_max = 90000};
    StandInBroker broker(bus(), StandInBehaviour::answering(limits));
    // Where the checkout's folders keep other users out, a copy they may run.
    const test_support::ProgramForEveryone reader(READ_BROKER_LIMITS_PATH);
    test_support::RunOptions options;
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus().address();
    options.timeout = 20s;
    const auto result = test_support::run_process(reader.path(), options);
    EXPECT_EQ(result.exit_status, 0) << test_support::describe_ending(result) << "\n"
                                     << result.standard_error;
    EXPECT_EQ(result.standard_output,
              "MaxRealtimePriority 7\nMinNiceLevel -3\nRTTimeUSecMax 90000\n");
}

class RealBrokerTest : public BrokerFixtureTest, public testing::WithParamInterface<BrokerLimits> {
  protected:
    void SetUp() override {
        if (auto reason = RealBroker::missing_requirement()) {
            GTEST_SKIP() << *reason;
        }
        BrokerFixtureTest::SetUp();
    }
};

// Its default limits given explicitly, limits below them, and a priority above
// its own default one.
TEST_P(RealBrokerTest, AnswersWithItsLimitsAsTheStandInDoes) {
    RealBroker broker(bus(), GetParam());
    BusClient client(bus().address());
    expect_limits(client, GetParam());
    EXPECT_EQ(client.get_all_broker_properties_error(answered_bound), unknown_method_error);
    EXPECT_EQ(client.get_broker_property("MaxRealtimeNiceLevel", answered_bound).error_name,
              "org.freedesktop.DBus.Error.UnknownProperty");
}

INSTANTIATE_TEST_SUITE_P(Limits, RealBrokerTest,
                         testing::Values(BrokerLimits{},
                                         BrokerLimits{.max_realtime_priority = 10,
                                                      .min_nice_level = -5,
                                                      .rttime_usec_max = 50000},
                                         BrokerLimits{.max_realtime_priority = 50,
                                                      .min_nice_level = -20,
                                                      .rttime_usec_max = 1000000}));

// Left to its own defaults it answers what a desktop's broker answers, and what
// BrokerLimits{} gives the stand-in.
TEST_F(BrokerFixtureTest, RealBrokerUnderItsOwnDefaultsAnswersWhatTheStandInImitates) {
    if (auto reason = RealBroker::missing_requirement()) {
        GTEST_SKIP() << *reason;
    }
    RealBroker broker(bus());
    BusClient client(bus().address());
    const BrokerLimits desktop{
        .max_realtime_priority = 20, .min_nice_level = -15, .rttime_usec_max = 200000};
    expect_limits(client, desktop);
    EXPECT_TRUE(BrokerLimits{} == desktop);
}

}  // namespace
