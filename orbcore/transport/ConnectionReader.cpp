#include "orbcore/transport/ConnectionReader.h"

#include "orbcore/transport/Connection.h"

ConnectionReader::ConnectionReader(Connection* connection, int fd)
    : m_connection(connection), m_fd(fd) {
  m_connection->AddReference();
}

ConnectionReader::~ConnectionReader() { m_connection->Release(); }

void ConnectionReader::HandleIO(short revents, ErrorInfo&) {
  // A connection that fails closes itself; the engine need not drop it.
  m_connection->Read(this, revents);
}
