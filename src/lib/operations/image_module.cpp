#include "lib/operations/image_module.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace parlevo {
namespace {

// The content of a regular file of at most `limit` bytes.
Expected<Bytes> read_image_file(const std::string& path, std::uintmax_t limit) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error)
    return fail(fmt::format("cannot read {}: {}", path, error.message()));
  if (!fs::is_regular_file(status))
    return fail(fmt::format("{} is not a file", path));
  const auto size = fs::file_size(path, error);
  if (error)
    return fail(fmt::format("cannot read {}: {}", path, error.message()));
  if (size > limit)
    return fail(
        fmt::format("{} is too large for an image ({} bytes, at most {})", path, size, limit));
  std::ifstream file(path, std::ios::binary);
  Bytes data(size);
  if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size)))
    return fail(fmt::format("cannot read {}", path));
  return data;
}

OperationResult keep(const OperationCall& call, Expected<Image> image) {
  if (!image)
    return call.failure(image.error());
  return call.resources.add(std::make_shared<Image>(std::move(image).value()));
}

}  // namespace

ImageModule::ImageModule(const ImageDecoder& decoder) : ShellModule("image") {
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
    if (const Bytes* raw = call.arguments.bytes())
      return keep(call, decoder.decode(*raw));
    const auto bytes = call.arguments.byte_sequence("bytes");
    if (!bytes)
      return Failure{bytes.error()};
    return keep(call, decoder.decode(*bytes));
  });
  // {path} -> rid
  add("from_path", [&decoder](const OperationCall& call) -> OperationResult {
    const auto path = call.arguments.string("path");
    if (!path)
      return Failure{path.error()};
    const auto data = read_image_file(*path, max_file_size);
    if (!data)
      return call.failure(data.error());
    return keep(call, decoder.decode(*data));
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

}  // namespace parlevo
