#include "orbcore/transport/ConnectionWriter.h"

#include <unistd.h>

#include "orbcore/transport/Connection.h"

ConnectionWriter::ConnectionWriter(Connection* connection, int fd)
    : m_connection(connection), m_fd(fd) {
  m_connection->AddReference();
}

ConnectionWriter::~ConnectionWriter() {
  ::close(m_fd);
  m_connection->Release();
}

void ConnectionWriter::HandleIO(short, ErrorInfo&) {
  // A connection whose peer is gone closes itself; the engine need not drop it.
  m_connection->Flush(this);
}
