// echo_server: serves one Bench::Echo object over IIOP.
//
//   echo_server [ORB options] [--ior FILE] [--key NAME]
//
// The servant lives in a PERSISTENT/USER_ID child POA under the object id
// NAME (default "Echo"), and is also registered under the plain key NAME,
// so corbaloc::HOST:PORT/NAME reaches it. Once it serves, the server writes
// its IOR to FILE (atomically: a reader never sees half of it), prints the
// IOR and the corbaloc URL, and serves until SIGINT or SIGTERM; then it
// shuts the ORB down and exits 0. A persistent POA needs a fixed port
// (-ORBendPoint giop:tcp:HOST:PORT, PORT > 0), which a restarted server
// binds again: the references the earlier one handed out stay valid.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EchoServant.h"
#include "PortableServer/PortableServer.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/corba/CorbelMinorCodes.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/ORBImpl.h"

namespace {

struct Arguments {
  std::string ior_file;
  std::string key = "Echo";
};

// The options the ORB left; false (with a message) for anything else.
bool ParseArguments(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--ior" || arg == "--key") && i + 1 < argc) {
      (arg == "--ior" ? out.ior_file : out.key) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [ORB options] [--ior FILE] [--key NAME]\n", argv[0]);
      return false;
    }
  }
  if (out.key.empty()) {
    std::fprintf(stderr, "--key needs a name\n");
    return false;
  }
  return true;
}

// Nil, with the reason printed, when the ORB has no fixed port.
PortableServer::POA_ptr MakeEchoPOA(PortableServer::POA_ptr root) {
  CORBA::PolicyList policies;
  policies.length(2);
  policies[0] = root->create_lifespan_policy(PortableServer::PERSISTENT);
  policies[1] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_ptr poa = nullptr;
  try {
    poa = root->create_POA("EchoPOA", manager.in(), policies);
  } catch (const CORBA::IMP_LIMIT&) {
    std::fprintf(stderr,
                 "echo_server: a persistent POA needs a fixed port: "
                 "-ORBendPoint giop:tcp:HOST:PORT with PORT > 0\n");
  }
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  return poa;
}

PortableServer::ObjectId IdOf(const std::string& name) {
  const auto length = static_cast<CORBA::ULong>(name.size());
  PortableServer::ObjectId id(length);
  id.length(length);
  std::memcpy(id.KAJ__data(), name.data(), name.size());
  return id;
}

// Written beside the target and renamed over it, so a reader finds either
// no file or the whole IOR.
bool WriteAtomically(const std::string& path, const char* text) {
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fprintf(f, "%s\n", text) > 0;
  if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// The public ORB interface has no call yet for plain keys or for the
// addresses it listens on; the ORB core's own class has both.
ORBImpl* CoreOf(CORBA::ORB_ptr orb) { return static_cast<ORBImpl*>(orb); }

std::string CorbalocFor(CORBA::ORB_ptr orb, const std::string& key) {
  std::string url = "corbaloc:";
  const std::vector<TCPEndpoint> listening =
      CoreOf(orb)->GetProtocolTower()->GetListeningEndpoints();
  for (std::size_t i = 0; i < listening.size(); ++i) {
    const TCPEndpoint& e = listening[i];
    // Appended piece by piece into the one string: no temporary built by
    // prepending to another (which GCC 12 warns of with -Wrestrict).
    url += i == 0 ? ":" : ",:";
    if (e.ipv6) url += '[';
    url += e.host;
    if (e.ipv6) url += ']';
    url += ':';
    url += std::to_string(e.port);
  }
  return listening.empty() ? std::string() : url + "/" + key;
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and shuts the ORB
// down, which ends run() in main.
void* AwaitStopSignal(void* orb) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  static_cast<CORBA::ORB_ptr>(orb)->shutdown(false);
  return nullptr;
}

int Serve(CORBA::ORB_ptr orb, const Arguments& args, EchoServant& servant) {
  CORBA::Object_var root_object = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_object.in());
  PortableServer::POA_var poa = MakeEchoPOA(root.in());
  if (poa.in() == nullptr) return 1;
  poa->activate_object_with_id(IdOf(args.key), &servant);
  CORBA::Object_var echo = poa->id_to_reference(IdOf(args.key));
  CORBA::String_var ior = orb->object_to_string(echo.in());

  ErrorInfo err;
  CoreOf(orb)->RegisterReadableKey(args.key.c_str(), echo.in(), err);
  const std::string corbaloc = CorbalocFor(orb, args.key);
  if (err.IsSet() || corbaloc.empty()) {
    std::fprintf(stderr, "echo_server: nothing listens for %s\n", args.key.c_str());
    return 1;
  }
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  if (!args.ior_file.empty() && !WriteAtomically(args.ior_file, ior.in())) {
    std::fprintf(stderr, "echo_server: cannot write %s\n", args.ior_file.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", ior.in(), corbaloc.c_str());
  std::fflush(stdout);

  pthread_t stopper;
  if (pthread_create(&stopper, nullptr, AwaitStopSignal, orb) != 0) return 1;
  orb->run();
  pthread_join(stopper, nullptr);
  std::fprintf(stderr, "echo_server: stopped after %lu notifications\n", servant.NotifyCount());
  orb->destroy();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the ORB starts any thread, so that every thread inherits
  // the mask and only AwaitStopSignal takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Outlives the ORB, so that no POA is left with a servant already gone.
  EchoServant servant;
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    Arguments args;
    if (!ParseArguments(argc, argv, args)) {
      orb->destroy();
      return 2;
    }
    const int status = Serve(orb.in(), args, servant);
    if (status != 0) orb->destroy();
    return status;
  } catch (const CORBA::SystemException& e) {
    std::fprintf(stderr, "echo_server: %s, minor %u %s\n", e.get_id(),
                 static_cast<unsigned>(e.minor()), Corbel::MinorCodeName(e.minor()));
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "echo_server: %s\n", e.get_id());
  }
  return 1;
}
