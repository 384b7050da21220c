// window_watch: reports every change of what the largest window on the X display shows.
//
// Polls the display (DISPLAY) every --interval-ms (default 10) and writes one line per change:
//   <CLOCK_MONOTONIC ns> <window id> <width> <height> <FNV-1a 64 of the window's pixels, hex>
// until its standard input closes or --timeout-ms passes. --exclude-right N leaves the N rightmost columns
// out of the hash: where an overlay scroll bar fades out after the page loads. --save-dir DIR also writes
// each new picture there as <ns>.ppm, to see what a change was. Watching from outside keeps the programs under
// test as they ship: nothing is added to them to learn when their page is drawn.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;  // a window may go away between listing and reading it
}

// The largest viewable top-level window: the programs under test show one window, and Xvfb runs no
// window manager that would wrap it in a frame.
static Window largest_window(Display* display, int* width, int* height) {
  Window root = DefaultRootWindow(display), parent, *children = NULL, best = 0;
  unsigned count = 0;
  long best_area = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count; i++) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.class != InputOutput) continue;
    long area = (long)attributes.width * attributes.height;
    if (area > best_area) {
      best_area = area;
      best = children[i];
      *width = attributes.width;
      *height = attributes.height;
    }
  }
  if (children) XFree(children);
  return best;
}

static uint64_t pixels_hash(XImage* image, int columns) {
  uint64_t hash = 1469598103934665603u;
  for (int y = 0; y < image->height; y++) {
    const unsigned char* row = (const unsigned char*)image->data + (size_t)y * image->bytes_per_line;
    const size_t bytes = (size_t)columns * (image->bits_per_pixel / 8);
    for (size_t i = 0; i < bytes; i++) hash = (hash ^ row[i]) * 1099511628211u;
  }
  return hash;
}

static void save_picture(const char* directory, uint64_t at, XImage* image) {
  char name[4096];
  snprintf(name, sizeof name, "%s/%llu.ppm", directory, (unsigned long long)at);
  FILE* file = fopen(name, "wb");
  if (!file) return;
  fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; y++) {
    for (int x = 0; x < image->width; x++) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {(unsigned char)(pixel >> 16), (unsigned char)(pixel >> 8), (unsigned char)pixel};
      fwrite(rgb, 1, 3, file);
    }
  }
  fclose(file);
}

int main(int argc, char** argv) {
  const char* save_dir = NULL;
  long interval_ms = 10, timeout_ms = 120000, exclude_right = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--interval-ms") == 0) interval_ms = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--timeout-ms") == 0) timeout_ms = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--exclude-right") == 0) exclude_right = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--save-dir") == 0) save_dir = argv[i + 1];
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "window_watch: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const uint64_t end = now_ns() + (uint64_t)timeout_ms * 1000000u;
  Window last_window = 0;
  uint64_t last_hash = 0;
  struct pollfd input = {.fd = 0, .events = POLLIN};
  for (;;) {
    int width = 0, height = 0;
    Window window = largest_window(display, &width, &height);
    const uint64_t at = now_ns();
    if (window) {
      XImage* image = XGetImage(display, window, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
      if (image) {
        const int columns = width > exclude_right ? width - (int)exclude_right : width;
        const uint64_t hash = pixels_hash(image, columns);
        if (window != last_window || hash != last_hash) {
          printf("%llu %lu %d %d %016llx\n", (unsigned long long)at, window, width, height,
                 (unsigned long long)hash);
          fflush(stdout);
          if (save_dir) save_picture(save_dir, at, image);
          last_window = window;
          last_hash = hash;
        }
        XDestroyImage(image);
      }
    }
    if (now_ns() >= end) return 0;
    // Standard input closing (or anything arriving on it) ends the watch.
    if (poll(&input, 1, (int)interval_ms) > 0) return 0;
  }
}
