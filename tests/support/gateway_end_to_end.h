// The gateway's end-to-end stand, shared by the tests that run it whole: sitesim, the gateway
// program in front of it and the phones that reach it, as real processes on loopback, with TLS
// from the test CA set or without. A test's fixture derives from it, starts the site and the
// gateway as its case needs, and keeps only what is its own. Every file the stand writes (the
// gateway's INI and log files, the site's request log, the test's files_) goes at the end.
// Header-only: it needs VQ_SOURCE_DIR and VQ_BINARY_DIR, which only test executables are given.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/connection_intf.h"
#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "data/vq_data.h"
#include "support/child_process.h"
#include "support/gateway_phone.h"
#include "support/test_certs.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq::testing {

class GatewayEndToEnd : public ::testing::Test {
 protected:
  struct Site {
    std::string config{};             // sitesim's INI
    std::vector<std::string> args{};  // more of its arguments ("--servers", "2", "--control", ...)
    bool tls = false;                 // its links offer TLS ("prefer") with the test CA set
    bool request_log = false;         // it writes the request log RequestLog() reads
  };
  struct Gateway {
    bool tls = false;                 // TLS "prefer" with the test CA set; else off
    size_t servers = 1;               // how many of the site's servers its [Servers] names, in order
    std::string ini{};                // more INI text after its own sections ("[Push]\n...")
    std::vector<std::string> args{};  // more command-line arguments ("--state", DIR)
  };

  void TearDown() override {
    if (gateway_) StopGateway();
    site_.reset();
    std::filesystem::remove(ini_);
    // The gateway numbers its log files from 0 as it rotates them.
    for (int i = 0; i < 10; ++i) std::filesystem::remove(LogFile(i));
    if (!request_log_.empty()) std::filesystem::remove(request_log_);
    for (const std::string& f : files_) std::filesystem::remove_all(f);
  }

  // The test fails when sitesim wrote no ports; its caller asserts on site_->Servers().
  void StartSite(const Site& site) {
    std::vector<std::string> args = site.args;
    if (site.tls) {
      const auto& certs = GetTestCerts();
      EXPECT_FALSE(certs.dir.empty());
      args.insert(args.end(), {"--tls", "prefer", "--ca", certs.ca, "--cert", certs.server_cert, "--key",
                               certs.server_key});
    }
    if (site.request_log) {
      request_log_ = ScratchPath("site_requests");
      args.insert(args.end(), {"--request-log", request_log_});
    }
    site_ = std::make_unique<SiteSimProcess>(kBin + "sitesim", site.config, args);
  }

  // Writes the gateway's INI in front of the site's first `servers` servers and starts it;
  // port_ is 0 (and the test has failed) when it never served.
  void StartGateway(const Gateway& gateway) {
    tls_ = gateway.tls;
    args_ = gateway.args;
    std::ofstream ini(ini_);
    ini << "[Options]\nPort = 0\n[Servers]\n";
    const char* const names[] = {"first", "second", "third", "fourth"};
    for (size_t i = 0; i < gateway.servers && i < std::size(names); ++i) {
      ini << names[i] << " = " << site_->Address(i) << "\n";
    }
    if (tls_) {
      const auto& certs = GetTestCerts();
      ini << "[TLS]\nLevel = prefer\nRootCA = " << certs.ca << "\nCertificate = " << certs.server_cert
          << "\nPrivateKey = " << certs.server_key << "\n";
    } else {
      ini << "[TLS]\nLevel = off\n";
    }
    ini << gateway.ini;
    ini.close();
    StartGateway();
  }
  // Starts the gateway again on its INI as it stands now (after StopGateway), with its log.
  void StartGateway() {
    gateway_ = std::make_unique<GatewayProcess>(kBin + "gateway", GatewayRun{ini_, log_, args_});
    port_ = gateway_->Port();
  }
  // A stop that ends with exit code 0, the "gateway: stopped" line and no sanitizer report.
  void StopGateway() {
    gateway_->Stop();
    EXPECT_TRUE(HasText(gateway_->Stdout(), "gateway: stopped")) << gateway_->Stdout();
    gateway_.reset();
  }

  // The gateway's log (its first file), also once it has stopped.
  std::string GatewayLog() const { return ReadTextFile(LogFile(0)); }
  std::string RequestLog() const { return ReadTextFile(request_log_); }

  // vqclient's first arguments as a phone of `user` through the gateway (or `port`), over TLS
  // with the test client certificate where the gateway runs it.
  std::vector<std::string> PhoneArgs(const std::string& user, int port = 0) const {
    std::vector<std::string> args = {"--host", "127.0.0.1:" + std::to_string(port ? port : port_), "--user", user};
    if (tls_) {
      const auto& certs = GetTestCerts();
      args.insert(args.end(), {"--tls", "prefer", "--ca", certs.ca, "--cert", certs.client_cert, "--key",
                               certs.client_key});
    } else {
      args.insert(args.end(), {"--tls", "off"});
    }
    return args;
  }
  // vqclient run to its end as that phone with `password` and more arguments; `data`, when
  // given, is the document it sends (--data -).
  ProcessResult RunPhone(const std::string& user, const std::string& password, const std::vector<std::string>& args,
                         const std::string& data = "", int port = 0) const {
    std::vector<std::string> all = PhoneArgs(user, port);
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = password;
    if (!data.empty()) {
      all.insert(all.end(), {"--data", "-"});
      options.stdin_text = data;
    }
    return RunProcess(kBin + "vqclient", all, options);
  }

  // sitesim's control request ("SiteSimControl") through a login of its own at `server`; the
  // answer, null when none came.
  IVqDataPtr SiteControl(const IVqDataPtr& request, size_t server = 0) const {
    IVqCommunicationPtr communication = CreateCommunication(nullptr, nullptr, false);
    struct ShutdownAtEnd {
      IVqCommunicationPtr c;
      ~ShutdownAtEnd() { c->Shutdown(); }
    } shutdown_at_end{communication};
    IVqClientConnectionPtr link = communication->CreateConnection();
    link->Connect(TVqNetworkAddress("127.0.0.1", site_->Port(server)));
    IVqClientLoginPtr login = link->CreateLogin("demo", TPasswordWithText::Create("", "demo", ""));
    IVqDataPtr response;
    IVqClientSessionPtr control = login->CreateSession("SiteManager", nullptr, response, "e2e site control");
    control->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    IVqDataPtr answer = control->SendRequest("SiteSimControl", request, 60);
    control->Disconnect();
    login->Logout();
    link->Disconnect();
    return answer;
  }
  // The site sends `count` copies of `event` on every event stream ("SendEvent"); its answer
  // counts the streams it was sent on ("Sent") and those it was withheld from.
  IVqDataPtr SendSiteEvent(const IVqDataPtr& event, int count = 1) const {
    IVqDataPtr request = CreateVqData();
    request->WriteString("Action", "SendEvent");
    request->WriteInteger("Count", count);
    request->WriteVqData("Event", event);
    return SiteControl(request);
  }

  // Every relay start that writes to a phone's stream (the site's events, the live video of
  // `camera` at 320x180) on each of `streams`, none of them bound by `phone`'s login: each is
  // refused as a stream not bound by this login.
  static void ExpectStartsRefusedOnStreamsNotBound(GatewayPhone& phone, const std::vector<TGUID>& streams,
                                                   const TGUID& camera) {
    struct Start {
      const char* component;
      const char* procedure;
      bool video;
    };
    for (const Start& start : {Start{"EventMonitoringManager", "StartEventMonitoringTCP", false},
                               Start{"VideoMonitoringManager", "StartVideoMonitoringTCP", true}}) {
      for (const TGUID& stream : streams) {
        SCOPED_TRACE(std::string(start.procedure) + " on " + GUIDToString(stream));
        IVqDataPtr request = CreateVqData();
        if (start.video) request->WriteGUID("CameraID", camera);
        request->WriteGUID("StreamID", stream);
        if (start.video) {
          request->WriteInteger("DisplayWidth", 320);
          request->WriteInteger("DisplayHeight", 180);
        }
        try {
          phone.Call(start.component, start.procedure, request);
          ADD_FAILURE() << "a start on a stream this login has not bound was accepted";
        } catch (const std::exception& e) {
          EXPECT_TRUE(HasText(e.what(), "is not bound by this login")) << e.what();
        }
      }
    }
  }

  std::unique_ptr<SiteSimProcess> site_;
  std::unique_ptr<GatewayProcess> gateway_;
  int port_ = 0;                                           // the gateway's phone port
  const std::string ini_ = ScratchPath("gateway_ini");     // the gateway's INI
  const std::string log_ = ScratchPath("gateway") + ".log";  // its --log name
  std::string request_log_;
  std::vector<std::string> files_;  // the test's own scratch files and folders, removed at the end

 private:
  std::string LogFile(int n) const { return log_.substr(0, log_.size() - 4) + std::to_string(n) + ".log"; }

  bool tls_ = false;
  std::vector<std::string> args_;
};

}  // namespace vq::testing
