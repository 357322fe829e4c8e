// A request protocol of the ORB core as the adapter layer queries it: which
// key class references use, and whether the ORB can serve persistent
// references. Implemented by GIOPProtocolTower; the answers are constant
// for the protocol's life, so any thread may ask without a lock.
#pragma once

class RequestProtocol {
 public:
  // Answers of the yes/no queries that return a number.
  static constexpr int kNo = 0;
  static constexpr int kYes = 1;

  RequestProtocol() = default;
  RequestProtocol(const RequestProtocol&) = delete;
  RequestProtocol& operator=(const RequestProtocol&) = delete;

  // kYes: references carry TesseraObjKey keys; kNo: ORBObjKey keys.
  [[nodiscard]] virtual int UsesTesseraKeys() const = 0;
  // The first persistence question. kYes: the ORB was configured with a fixed
  // listening port, so a persistent reference names that port; kNo: it was
  // not (persistence then rests on the IP port range list).
  [[nodiscard]] virtual int UsesFixedPort() const = 0;
  // The second: the ORB's endpoint is (or will be, once the listener is
  // up) on that fixed port, so references made now stay valid across runs.
  [[nodiscard]] virtual bool IsListeningOnFixedPort() const = 0;

 protected:
  virtual ~RequestProtocol() = default;
};
