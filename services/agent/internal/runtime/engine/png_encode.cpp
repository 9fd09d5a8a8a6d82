/*
 * Writes a solid-colour 8-bit RGB PNG into a string with libpng. encodeSolidPNG fills one row of
 * width*3 bytes, and encode writes that row height times. Output flows through writeData into the
 * string held by Sink. A libpng error goes to onError, which copies the text into Sink and
 * longjmps back to the setjmp in encode, where the structs are freed. Warnings are ignored.
 */
#include "services/agent/internal/runtime/engine/png_encode.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace calvex::runtime {

namespace {

struct Sink {
  std::string* out;
  // This is a fixed buffer because onError leaves by longjmp; an empty first byte means libpng
  // never reported an error.
  char message[256];
};

void writeData(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}

void flushData(png_structp) {}

void onError(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "unknown error");
  // png_longjmp does not return; control resumes at the setjmp in encode with a nonzero value.
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Everything libpng may jump out of lives here, with only plain data on the
// stack of this frame.
bool encode(Sink* sink, int width, int height, const png_byte* row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, onError, onWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // A nonzero return means onError jumped here, so the write structs are freed and failure is
  // reported.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, writeData, flushData);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> encodeSolidPNG(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  if (width < 1 || height < 1) return fail(errorf("png: invalid size {}x{}", width, height));
  // The row is sized with size_t so width*3 is computed outside int.
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    row[static_cast<size_t>(x) * 3] = r;
    row[static_cast<size_t>(x) * 3 + 1] = g;
    row[static_cast<size_t>(x) * 3 + 2] = b;
  }
  std::string out;
  Sink sink{&out, {}};
  if (!encode(&sink, width, height, row.data())) {
    // Without a message, encode failed before libpng could report one: the create calls returned
    // null.
    return fail(errorf("png: {}", sink.message[0] ? sink.message : "cannot create encoder"));
  }
  return out;
}

}  // namespace calvex::runtime
