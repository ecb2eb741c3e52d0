// Acknowledged delivery to Kafka (librdkafka's mock cluster, a program of its
// own): every broker set down in the middle of 50,000 numbered entries, the
// agent killed with SIGKILL during the outage and started again on its state
// file; `qorctl events --from` follows the topic, keyed by host, throughout.
// Every number arrives at least once, each message is the file sink's line
// exactly, duplicates at most one delivery window. And the start refusals of
// fleet sinks: bad addresses, an unknown client property, an insecure file.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/agent_process.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/kafka_mock.h"

namespace qortest {
namespace {

constexpr int kLines = 50000;
constexpr int kWindow = 2000;
constexpr int kBrokers = 3;
constexpr int kPartitions = 12;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

void SetBrokers(Kafka_Mock* mock, const char* how) {
  for (int b = 1; b <= kBrokers; ++b) {
    ASSERT_EQ(mock->Ask(std::string(how) + " " + std::to_string(b)), "ok");
  }
}

TEST(KafkaDeliveryE2ETest, OutageAndKillLoseNothing) {
  Scoped_Temp_Dir dir;
  Kafka_Mock mock(kBrokers, "qev", kPartitions);
  ASSERT_FALSE(mock.Bootstraps().empty());
  const std::string url = mock.Url("qev");
  const std::string log = dir.File("app.log");
  Agent_Process agent(dir);
  WatchOneLogForLines(dir, log, &agent);
  agent.SetEnv("TVX_STATE_FILE", dir.File("state"));
  agent.SetEnv("HOV_EVENTS", dir.File("events.jsonl") + "," + url);
  agent.SetEnv("HOV_DELIVERY_WINDOW", std::to_string(kWindow));
  // A mock partition keeps only its last 5 MB or so: the events are spread
  // over enough partitions to hold them all, whatever their key, by a
  // client setting that the file hands to the client as it is.
  const std::string properties = dir.File("kafka.properties");
  WriteFile(properties, "# spread over the partitions\npartitioner = random\n");
  ASSERT_EQ(chmod(properties.c_str(), 0600), 0);
  agent.SetEnv("HOV_KAFKA_PROPERTIES", properties);
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(WaitWatching(agent, log));
  EXPECT_TRUE(WaitUntil([&] {
    return agent.Ctl({"ping"}).out.find(": connected,") != std::string::npos;
  }));

  // The console follows the topic from its end, this host's key only.
  const std::string read = dir.File("read.out");
  Background_Program reader({QORCTL_PATH, "events", "--from", url, "--json",
                             "--host", "testhost:TVX"},
                            read);
  bool following = false;
  for (int attempt = 0; attempt < 20 && !following; ++attempt) {
    AppendFile(log,
               SyslogLine(time(nullptr), "warmup", "kernel: warm-up line"));
    following = WaitUntil([&] { return !ReadFile(read).empty(); },
                          std::chrono::seconds(3));
  }
  ASSERT_TRUE(following) << ReadFile(read);

  AppendNumberedLines(log, 0, 20000);
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFile(read), " end") >= 5000; },
                        std::chrono::seconds(60)))
      << agent.Ctl({"ping"}).out;
  // Every broker goes away: the window fills and the log waits.
  SetBrokers(&mock, "down");
  AppendNumberedLines(log, 20000, 35000);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return MonlogRow(agent, log).find("Waiting for delivery") !=
               std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(WaitUntil([&] {
    return agent.Ctl({"ping"}).out.find("not connected") != std::string::npos;
  })) << agent.Ctl({"ping"}).out
      << agent.Trace();
  // Killed during the outage once the saved positions have caught up with
  // the last acknowledgement (unchanged for longer than the 2 s between
  // saves), started again on them, still without a broker.
  std::string saved = ReadFile(dir.File("state"));
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string now = ReadFile(dir.File("state"));
        if (now != saved) {
          saved = now;
          changed = std::chrono::steady_clock::now();
        }
        return !saved.empty() && std::chrono::steady_clock::now() - changed >=
                                     std::chrono::seconds(3);
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(agent.Signal(SIGKILL));
  agent.WaitExit();
  const size_t errors = Count(agent.Trace(), "Kafka error for");
  ASSERT_TRUE(agent.Start());
  EXPECT_TRUE(WaitUntil(
      [&] { return Count(agent.Trace(), "Kafka error for") > errors; },
      std::chrono::seconds(60)))
      << agent.Trace();
  SetBrokers(&mock, "up");
  AppendNumberedLines(log, 35000, kLines);

  // Read as the reader writes them, checked once all have come.
  std::map<int, int> seen;
  std::vector<std::string> lines;
  size_t done = 0;
  const std::regex number("line ([0-9]+) end");
  WaitUntil(
      [&] {
        const std::string out = ReadFile(read);
        for (size_t nl = out.find('\n', done); nl != std::string::npos;
             nl = out.find('\n', done)) {
          lines.push_back(out.substr(done, nl - done));
          done = nl + 1;
          std::smatch m;
          if (std::regex_search(lines.back(), m, number)) {
            ++seen[std::stoi(m[1])];
          }
        }
        return seen.size() == static_cast<size_t>(kLines);
      },
      std::chrono::seconds(240));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  // Each message is the file sink's line, with "host" put first.
  std::set<std::string> written;
  for (const std::string& line :
       LinesWith(ReadFile(dir.File("events.jsonl")), "")) {
    written.insert(line);
  }
  const std::string prefix = "{\"host\":\"testhost:TVX\",";
  size_t corrupt = 0;
  std::string bad;
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) != 0 ||
        written.count("{" + line.substr(prefix.size())) == 0) {
      ++corrupt;
      bad = line;
    }
  }
  EXPECT_GT(lines.size(), 0u);
  EXPECT_EQ(corrupt, 0u) << bad;
  const long duplicates = NumberedDuplicates(seen, kLines);
  // Sent again after the kill: the events acknowledged after the last
  // position a log worker published, which it does every few hundred
  // events with a fleet sink.
  fprintf(stderr, "duplicates after the kill: %ld\n", duplicates);
  EXPECT_LE(duplicates, kWindow);
  EXPECT_TRUE(WaitUntil([&] {
    return agent.Ctl({"ping"}).out.find(": connected, 0 pending") !=
           std::string::npos;
  })) << agent.Ctl({"ping"}).out;
}

// A fatal error of the idempotent producer (its id refused) leaves the
// producer useless: a new one takes over and every event still arrives.
TEST(KafkaDeliveryE2ETest, FatalProducerErrorIsOutlived) {
  Scoped_Temp_Dir dir;
  Kafka_Mock mock(1, "qev", 1);
  ASSERT_FALSE(mock.Bootstraps().empty());
  ASSERT_EQ(mock.Ask("fence"), "ok");
  const std::string log = dir.File("app.log");
  Agent_Process agent(dir);
  WatchOneLogForLines(dir, log, &agent);
  agent.SetEnv("HOV_EVENTS", mock.Url("qev"));
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(WaitWatching(agent, log));
  AppendNumberedLines(log, 0, 100);
  EXPECT_TRUE(
      agent.WaitTrace("stopped on a fatal error", std::chrono::seconds(60)))
      << agent.Trace();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return agent.Ctl({"ping"}).out.find(": connected, 0 pending") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << agent.Ctl({"ping"}).out << agent.Trace();
  const std::string dump = mock.Dump();
  std::set<int> seen;
  const std::regex number("line ([0-9]+) end");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), number);
       it != std::sregex_iterator(); ++it) {
    seen.insert(std::stoi((*it)[1]));
  }
  EXPECT_EQ(seen.size(), 100u) << dump.substr(0, 2000);
}

// An event larger than the client's message.max.bytes can never be
// delivered: it is given up (traced, counted as rejected) and holds
// nothing back.
TEST(KafkaDeliveryE2ETest, EventLargerThanTheClusterTakesIsRejected) {
  Scoped_Temp_Dir dir;
  Kafka_Mock mock(1, "qev", 1);
  ASSERT_FALSE(mock.Bootstraps().empty());
  const std::string log = dir.File("app.log");
  Agent_Process agent(dir);
  WatchOneLogForLines(dir, log, &agent);
  agent.SetEnv("HOV_EVENTS", mock.Url("qev"));
  const std::string properties = dir.File("kafka.properties");
  WriteFile(properties, "message.max.bytes=1500\n");
  ASSERT_EQ(chmod(properties.c_str(), 0600), 0);
  agent.SetEnv("HOV_KAFKA_PROPERTIES", properties);
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(WaitWatching(agent, log));
  AppendFile(log, SyslogLine(time(nullptr), "host1",
                             "app: line big " + std::string(1800, 'x')));
  AppendNumberedLines(log, 0, 10);
  EXPECT_TRUE(agent.WaitTrace("Event rejected by")) << agent.Trace();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return agent.Ctl({"ping"}).out.find(": connected, 0 pending") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << agent.Ctl({"ping"}).out;
}

// A reader that falls behind the topic's retention (stopped here while the
// partition's oldest events are deleted) is told how many it missed and
// reads on from the earliest kept, rather than from the end.
TEST(KafkaDeliveryE2ETest, ReaderBehindRetentionSaysWhatItMissed) {
  Scoped_Temp_Dir dir;
  Kafka_Mock mock(1, "qev", 1);
  ASSERT_FALSE(mock.Bootstraps().empty());
  const std::string url = mock.Url("qev");
  const std::string log = dir.File("app.log");
  Agent_Process agent(dir);
  WatchOneLogForLines(dir, log, &agent);
  agent.SetEnv("HOV_EVENTS", url);
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(WaitWatching(agent, log));
  const std::string read = dir.File("read.out");
  Background_Program reader({QORCTL_PATH, "events", "--from", url, "--json"},
                            read);
  bool following = false;
  int attempts = 0;
  for (; attempts < 20 && !following; ++attempts) {
    AppendFile(log,
               SyslogLine(time(nullptr), "warmup", "kernel: warm-up line"));
    following = WaitUntil([&] { return !ReadFile(read).empty(); },
                          std::chrono::seconds(3));
  }
  ASSERT_TRUE(following) << ReadFile(read);
  ASSERT_TRUE(reader.Signal(SIGSTOP));
  // A mock partition keeps its last 5 MB or so: the first of these go.
  constexpr int kMany = 20000;
  AppendNumberedLines(log, 0, kMany);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return agent.Ctl({"ping"}).out.find(": connected, 0 pending") !=
               std::string::npos;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(reader.Signal(SIGCONT));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(read).find("line 19999 end") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << ReadFile(read + ".err");
  const std::string said = ReadFile(read + ".err");
  const std::regex skipped(
      "partition 0: ([0-9]+) events from offset [0-9]+ on were deleted by "
      "retention");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m, skipped)) << said;
  // Each numbered event is read once, from the earliest kept to the last,
  // or counted as skipped (with the warm-up lines not yet read).
  std::set<int> seen;
  const std::string out = ReadFile(read);
  const std::regex number("line ([0-9]+) end");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), number);
       it != std::sregex_iterator(); ++it) {
    seen.insert(std::stoi((*it)[1]));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(*seen.rbegin() - *seen.begin() + 1, static_cast<int>(seen.size()));
  const long missed = std::stol(m[1]);
  EXPECT_GE(missed, *seen.begin());
  EXPECT_LE(missed, *seen.begin() + attempts);
}

// What the agent refuses to start with (status 1, the message on standard
// error): fleet sink addresses it cannot parse, a client property the
// client does not know or a value it refuses (never quoted: it may be a
// secret), and a properties or credentials file that is missing, open to
// others' writes or owned by another user. qorctl events --from refuses
// the same files.
TEST(KafkaDeliveryE2ETest, BadFleetSettingsRefuseTheStart) {
  struct Case {
    std::string events;
    std::string file_variable;  // set to dir/secret when not empty
    std::string file_text;
    mode_t mode;
    bool other_owner;
    std::string message;  // "FILE" stands for dir/secret
  };
  const std::vector<Case> cases = {
      {"kafka://nohost/qev", "", "", 0, false,
       "HOV_EVENTS item \"kafka://nohost/qev\" is not "
       "kafka://HOST:PORT[,HOST:PORT...]/TOPIC"},
      {"kafka://127.0.0.1:9092/", "", "", 0, false,
       "HOV_EVENTS item \"kafka://127.0.0.1:9092/\" is not "
       "kafka://HOST:PORT[,HOST:PORT...]/TOPIC (a topic is letters"},
      {"kafka://user:hunter2@127.0.0.1:9092/qev", "", "", 0, false,
       "HOV_EVENTS item \"kafka://...@127.0.0.1:9092/qev\" is not "
       "kafka://HOST:PORT[,HOST:PORT...]/TOPIC (credentials belong in "
       "HOV_KAFKA_PROPERTIES)"},
      {"nats://user:hunter2@127.0.0.1:4222/qev", "", "", 0, false,
       "HOV_EVENTS item \"nats://...@127.0.0.1:4222/qev\": "},
      {"nats://127.0.0.1:99999/qev", "", "", 0, false,
       "HOV_EVENTS item \"nats://127.0.0.1:99999/qev\": expected a port from "
       "1 to 65535"},
      {"kafka://127.0.0.1:9/qev", "HOV_KAFKA_PROPERTIES",
       "# client\nno.such.property = 1\n", 0600, false,
       "FILE:2: Kafka property \"no.such.property\" is unknown"},
      {"kafka://127.0.0.1:9/qev", "HOV_KAFKA_PROPERTIES",
       "message.max.bytes=hunter2\n", 0600, false,
       "FILE:1: Kafka property \"message.max.bytes\" has a value the client "
       "refuses"},
      {"kafka://127.0.0.1:9/qev", "HOV_KAFKA_PROPERTIES",
       "sasl.password=hunter2\n", 0666, false,
       "Refusing Kafka properties file FILE"},
      {"kafka://127.0.0.1:9/qev", "HOV_KAFKA_PROPERTIES",
       "sasl.password=hunter2\n", 0600, true,
       "Refusing Kafka properties file FILE"},
      {"kafka://127.0.0.1:9/qev", "HOV_KAFKA_PROPERTIES", "", 0, false,
       "cannot read the Kafka properties file FILE"},
      {"nats://127.0.0.1:9/qev", "HOV_NATS_CREDS", "hunter2\n", 0602, false,
       "Refusing NATS credentials file FILE"},
      {"nats://127.0.0.1:9/qev", "HOV_NATS_CA", "hunter2\n", 0602, false,
       "Refusing NATS CA file FILE"},
  };
  for (const Case& c : cases) {
    if (c.other_owner && geteuid() != 0) {
      continue;  // only root can give a file away
    }
    Scoped_Temp_Dir dir;
    const std::string log = dir.File("app.log");
    WriteFile(log, "");
    WriteFile(dir.File("qoragent.conf"), log + "\n");
    Agent_Process agent(dir);
    agent.SetEnv("TVX_CONFIG_FILE", dir.File("qoragent.conf"));
    agent.SetEnv("HOV_EVENTS", c.events);
    const std::string file = dir.File("secret");
    if (!c.file_variable.empty()) {
      agent.SetEnv(c.file_variable, file);
      if (c.mode != 0) {
        WriteFile(file, c.file_text);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
      }
      if (c.other_owner) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
      }
    }
    std::string message = c.message;
    const size_t at = message.find("FILE");
    if (at != std::string::npos) {
      message.replace(at, 4, file);
    }
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.WaitExit(), 1) << c.events << " " << c.message;
    const std::string out = agent.Output();
    EXPECT_EQ(Count(out, message), 1u) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(agent.Trace().find("hunter2"), std::string::npos);
    if (c.file_variable.empty()) {
      continue;
    }
    // qorctl, reading the fleet's stream with the agent's settings, refuses
    // the same files with the same message.
    const Run_Result ctl =
        RunProgram({QORCTL_PATH, "events", "--from", c.events},
                   {{c.file_variable, file}}, dir.path());
    EXPECT_EQ(ctl.status, 2) << ctl.err;
    EXPECT_EQ(Count(ctl.err, message), 1u) << ctl.err;
    EXPECT_EQ(ctl.err.find("hunter2"), std::string::npos) << ctl.err;
  }
}

}  // namespace
}  // namespace qortest
