/*
 * Registers the image module's operations, each of which reads its arguments from the call and
 * either fails with that argument's error or returns a result. `new` builds an Image from RGBA
 * pixels through Image::from_rgba, while `from_bytes` and `from_path` hand file data to the
 * decoder. Every image made goes into the page's resource table, and the page gets its id back.
 * `from_path` reads and decodes on a worker, then returns a finishing step that adds the image to
 * the table later. `rgba` and `size` read an image that already exists.
 */
#include "lib/operations/image_module.hpp"

#include <memory>

#include <fmt/format.h>

namespace parlevo {
namespace {

// Turns a built or decoded image into the call's result: a failure carrying its text, or the
// resource id that the table gives a new shared Image.
OperationResult keep(const OperationCall& call, Expected<Image> image) {
  if (!image)
    return call.failure(image.error());
  return call.resources.add(std::make_shared<Image>(std::move(image).value()));
}

}  // namespace

ImageModule::ImageModule(const ImageDecoder& decoder, ReadableFiles& readable)
    : ShellModule("image"), readable_(readable) {
  // {rgba: [bytes], width, height} -> rid
  add("new", [](const OperationCall& call) -> OperationResult {
    auto rgba = call.arguments.byte_sequence("rgba");
    if (!rgba)
      return Failure{rgba.error()};
    const auto width = call.arguments.integer<std::uint32_t>("width");
    if (!width)
      return Failure{width.error()};
    const auto height = call.arguments.integer<std::uint32_t>("height");
    if (!height)
      return Failure{height.error()};
    return keep(call, Image::from_rgba(std::move(rgba).value(), *width, *height));
  });
  // the file's bytes as raw bytes, or {bytes: [bytes]} -> rid
  add("from_bytes", [&decoder](const OperationCall& call) -> OperationResult {
    // Raw bytes sent as the call's payload are used first, and the `bytes` member is read only
    // when there are none.
    if (const Bytes* raw = call.arguments.bytes())
      return keep(call, decoder.decode(*raw));
    const auto bytes = call.arguments.byte_sequence("bytes");
    if (!bytes)
      return Failure{bytes.error()};
    return keep(call, decoder.decode(*bytes));
  });
  // {path} -> rid. Reading and decoding a large file takes long: both run on a worker.
  add("from_path", [&decoder, &readable](const OperationCall& call) -> OperationResult {
    auto path = call.arguments.string("path");
    if (!path)
      return Failure{path.error()};
    // The path and the operation name are copied into the work so it does not depend on the call.
    // The decoder and the file reader are held by reference, so they must outlive the work.
    return Deferred{[&decoder, &readable, path = std::move(*path),
                     name = std::string(call.name)]() -> Deferred::Finish {
      auto image = [&]() -> Expected<Image> {
        const auto data = readable.read(path, max_file_size);
        if (!data)
          return Failure{data.error()};
        return decoder.decode(*data);
      }();
      // Only this finishing step, which is given the table, adds the resource; the worker never
      // touches the table.
      return [image = std::make_shared<Expected<Image>>(std::move(image)),
              name](ResourceTable& resources) -> OperationResult {
        // The failure text is prefixed with the operation name by hand, because no call is
        // available here to build it.
        if (!*image)
          return fail(fmt::format("{}: {}", name, image->error()));
        return resources.add(std::make_shared<Image>(std::move(*image).value()));
      };
    }};
  });
  // {rid} -> the RGBA pixels as raw bytes
  add("rgba", [](const OperationCall& call) -> OperationResult {
    const auto image = call.resource<Image>("rid");
    if (!image)
      return Failure{image.error()};
    return (*image)->rgba();
  });
  // {rid} -> {width, height}
  add("size", [](const OperationCall& call) -> OperationResult {
    const auto image = call.resource<Image>("rid");
    if (!image)
      return Failure{image.error()};
    return nlohmann::json{{"height", (*image)->height()}, {"width", (*image)->width()}};
  });
}

void ImageModule::new_document() {
  readable_.forget_handed_files();
}

}  // namespace parlevo
