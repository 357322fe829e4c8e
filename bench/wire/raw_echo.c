/* raw_echo: the ceiling of a loopback round trip without any ORB.
 *
 *   raw_echo SIZE THREADS SECONDS
 *
 * Starts a blocking echo server on 127.0.0.1 (a thread per connection, as
 * a thread-per-connection ORB would), then THREADS clients that each send
 * SIZE octets and wait for the same SIZE back, closed loop, for SECONDS.
 * Prints "RAW size=SIZE threads=THREADS cps=N". Both ends block in recv,
 * so each call costs the two wake-ups that an ORB's call costs too: the
 * figure bounds what any server can reach with a blocking client. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static size_t g_size;
static atomic_int g_stop;
static atomic_ullong g_calls;
static struct sockaddr_in g_address;

/* Moves exactly n octets; 0 when the peer closed or failed. */
static int full_io(int fd, char* buffer, size_t n, int sending) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = sending ? send(fd, buffer + done, n - done, MSG_NOSIGNAL)
                        : recv(fd, buffer + done, n - done, 0);
    if (r <= 0) return 0;
    done += (size_t)r;
  }
  return 1;
}

static void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static void* serve(void* arg) {
  int fd = (int)(long)arg;
  char* buffer = malloc(g_size);
  while (buffer != NULL && full_io(fd, buffer, g_size, 0) && full_io(fd, buffer, g_size, 1)) {
  }
  free(buffer);
  close(fd);
  return NULL;
}

static void* accept_loop(void* arg) {
  int listener = (int)(long)arg;
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) return NULL;
    no_delay(fd);
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void*)(long)fd) == 0) pthread_detach(t);
    else close(fd);
  }
}

static void* client(void* unused) {
  (void)unused;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  char* buffer = malloc(g_size);
  if (fd < 0 || buffer == NULL ||
      connect(fd, (struct sockaddr*)&g_address, sizeof g_address) != 0) {
    perror("raw_echo: connect");
    exit(1);
  }
  no_delay(fd);
  memset(buffer, 7, g_size);
  unsigned long long calls = 0;
  while (!atomic_load(&g_stop)) {
    if (!full_io(fd, buffer, g_size, 1) || !full_io(fd, buffer, g_size, 0)) break;
    ++calls;
  }
  atomic_fetch_add(&g_calls, calls);
  free(buffer);
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SIZE THREADS SECONDS\n", argv[0]);
    return 2;
  }
  g_size = strtoul(argv[1], NULL, 10);
  int threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  if (g_size == 0 || threads <= 0 || threads > 1024 || seconds <= 0) {
    fprintf(stderr, "raw_echo: SIZE > 0, THREADS 1..1024, SECONDS > 0\n");
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  g_address.sin_family = AF_INET;
  g_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof g_address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&g_address, sizeof g_address) != 0 ||
      listen(listener, 1024) != 0 ||
      getsockname(listener, (struct sockaddr*)&g_address, &length) != 0) {
    perror("raw_echo: listen");
    return 1;
  }
  pthread_t acceptor;
  pthread_create(&acceptor, NULL, accept_loop, (void*)(long)listener);
  pthread_t* clients = calloc((size_t)threads, sizeof *clients);
  for (int i = 0; i < threads; ++i) pthread_create(&clients[i], NULL, client, NULL);
  struct timespec pause = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  atomic_store(&g_stop, 1);
  for (int i = 0; i < threads; ++i) pthread_join(clients[i], NULL);
  printf("RAW size=%zu threads=%d cps=%.0f\n", g_size, threads,
         (double)atomic_load(&g_calls) / seconds);
  return 0;
}
