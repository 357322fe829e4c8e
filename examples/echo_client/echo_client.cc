// echo_client: calls every operation of a Bench::Echo server once, prints
// each result and checks it. Built on omniORB (a peer ORB) until Corbel has
// a client side of its own.
//
//   echo_client [-ORB options] IOR:...|corbaloc:...|FILE
//
// Exits 0 when every call came back with the right result, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "echo.hh"

namespace {

// An IOR or URL as given, or the first line of the file it names.
std::string ReferenceText(const char* arg) {
  if (std::strncmp(arg, "IOR:", 4) == 0 || std::strncmp(arg, "corbaloc:", 9) == 0) return arg;
  std::ifstream in(arg);
  std::string line;
  std::getline(in, line);
  return line;
}

bool Report(bool ok, const char* what) {
  std::printf("%-48s %s\n", what, ok ? "ok" : "WRONG");
  return ok;
}

bool CallEach(Bench::Echo_ptr echo) {
  bool ok = true;
  char line[128];

  echo->ping();
  ok &= Report(true, "ping()");

  const CORBA::Long sum = echo->add(20, 22);
  std::snprintf(line, sizeof line, "add(20, 22) = %ld", static_cast<long>(sum));
  ok &= Report(sum == 42, line);

  const char* text = "hello, Corbel";
  CORBA::String_var echoed = echo->echoString(text);
  std::snprintf(line, sizeof line, "echoString(\"%s\") = \"%s\"", text, echoed.in());
  ok &= Report(std::strcmp(echoed.in(), text) == 0, line);

  Bench::Echo::Octets octets;
  octets.length(16);
  for (CORBA::ULong i = 0; i < octets.length(); ++i) octets[i] = static_cast<CORBA::Octet>(i * 17);
  Bench::Echo::Octets_var back = echo->echoOctets(octets);
  std::snprintf(line, sizeof line, "echoOctets(16 octets) = %lu octets",
                static_cast<unsigned long>(back->length()));
  ok &= Report(back->length() == octets.length() &&
                   std::memcmp(back->get_buffer(), octets.get_buffer(), octets.length()) == 0,
               line);

  echo->notify(7);
  // A oneway has no answer; the ping behind it on the same connection shows
  // that the server read past it.
  echo->ping();
  ok &= Report(true, "notify(7) (oneway), then ping()");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    if (argc != 2) {
      std::fprintf(stderr, "usage: %s [-ORB options] IOR:...|corbaloc:...|FILE\n", argv[0]);
      orb->destroy();
      return 2;
    }
    const std::string reference = ReferenceText(argv[1]);
    CORBA::Object_var object = orb->string_to_object(reference.c_str());
    Bench::Echo_var echo = Bench::Echo::_narrow(object.in());
    if (CORBA::is_nil(echo.in())) {
      std::fprintf(stderr, "echo_client: %s is no Bench::Echo\n", argv[1]);
      orb->destroy();
      return 1;
    }
    const bool ok = CallEach(echo.in());
    orb->destroy();
    std::printf("%s\n", ok ? "all calls ok" : "some calls went wrong");
    return ok ? 0 : 1;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "echo_client: %s\n", e._name());
  }
  return 1;
}
