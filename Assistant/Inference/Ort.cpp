#include "Assistant/Inference/Ort.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/OrtBoolFlags.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

// A tensor together with the buffer it reads from: the buffer lives exactly as long as the tensor.
template <typename T>
struct Owned {
  std::vector<T> buffer;
  ::Ort::Value value{nullptr};
};

template <typename T>
OnnxTensor makeTensor(std::span<const T> values, const std::vector<std::int64_t>& shape) {
  auto owned = std::make_shared<Owned<T>>();
  // Never a null buffer, also for an empty tensor: the runtime wants memory to point at.
  owned->buffer.resize(std::max<std::size_t>(values.size(), 1));
  if (!values.empty()) std::memcpy(owned->buffer.data(), values.data(), values.size() * sizeof(T));
  auto mem = ::Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  owned->value = ::Ort::Value::CreateTensor(mem, owned->buffer.data(), values.size() * sizeof(T), shape.data(),
                                            shape.size(), ::Ort::TypeToTensorType<T>::type);
  return OnnxTensor(owned, &owned->value);
}

template <typename T>
std::vector<T> readTensor(const OnnxTensor& tensor) {
  const void* data = tensor->GetTensorRawData();
  std::size_t bytes = tensor->GetTensorSizeInBytes();
  std::vector<T> out(bytes / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(T));
  return out;
}

}  // namespace

::Ort::Env& Ort::env() {
  static std::mutex lock;
  static ::Ort::Env* env = nullptr;  // shared by every session for the life of the process
  std::lock_guard guard(lock);
  if (!env) env = new ::Ort::Env(ORT_LOGGING_LEVEL_WARNING, "UlvoTavro");
  return *env;
}

OnnxSessionPtr Ort::session(const std::string& path, const std::string& label, std::int64_t threads) {
  // The runtime takes a 32-bit count, and a count from a tuning file may be anything: 1 to 64.
  const int count = static_cast<int>(std::clamp<std::int64_t>(threads, 1, MAX_THREADS));
  // The runtime would wait for ever to read a FIFO: only regular files (or links to them) go in.
  std::error_code ec;
  if (std::filesystem::exists(path, ec) && !isRegularFile(path)) throw DomainError::notARegularFile(path);
  ::Ort::SessionOptions options;
  options.SetIntraOpNumThreads(count);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  ::Ort::Session session(env(), path.c_str(), options);
  std::vector<std::string> inputs = session.GetInputNames();
  std::vector<std::string> outputs = session.GetOutputNames();
  LinkLog::note(TAG, "opened " + label + " (" + std::filesystem::path(path).filename().string() + ", " +
                         std::to_string(count) + " threads)");
  return std::make_shared<OnnxSession>(std::move(session), std::move(inputs), std::move(outputs));
}

OnnxTensor Ort::floats(std::span<const float> values, const std::vector<std::int64_t>& shape) {
  return makeTensor(values, shape);
}

OnnxTensor Ort::int64s(std::span<const std::int64_t> values, const std::vector<std::int64_t>& shape) {
  return makeTensor(values, shape);
}

OnnxTensor Ort::int32s(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape) {
  return makeTensor(values, shape);
}

OnnxTensor Ort::bools(const std::vector<bool>& values, const std::vector<std::int64_t>& shape) {
  if (values.size() == 1 && shape == std::vector<std::int64_t>{1}) {
    auto [falseFlag, trueFlag] = OrtBoolFlags::shared().flags();
    return values[0] ? trueFlag : falseFlag;
  }
  throw DomainError(TAG, 1, "only a [1] bool flag is supported");
}

std::vector<std::int64_t> Ort::shape(const OnnxTensor& tensor) {
  return tensor->GetTensorTypeAndShapeInfo().GetShape();
}

std::vector<float> Ort::toFloats(const OnnxTensor& tensor) {
  return readTensor<float>(tensor);
}

std::vector<std::int64_t> Ort::toInt64s(const OnnxTensor& tensor) {
  return readTensor<std::int64_t>(tensor);
}

std::vector<std::int32_t> Ort::toInt32s(const OnnxTensor& tensor) {
  return readTensor<std::int32_t>(tensor);
}

OnnxValues Ort::run(OnnxSession& session, const OnnxValues& inputs) {
  return run(session, inputs, session.outputNames());
}

OnnxValues Ort::run(OnnxSession& session, const OnnxValues& inputs, const std::vector<std::string>& outputs) {
  std::vector<const char*> inNames;
  std::vector<const OrtValue*> inValues;
  inNames.reserve(inputs.size());
  inValues.reserve(inputs.size());
  for (const auto& [name, tensor] : inputs) {
    inNames.push_back(name.c_str());
    inValues.push_back(tensor ? static_cast<const OrtValue*>(*tensor) : nullptr);
  }
  std::vector<const char*> outNames;
  outNames.reserve(outputs.size());
  for (const auto& name : outputs) outNames.push_back(name.c_str());
  std::vector<OrtValue*> outValues(outputs.size(), nullptr);
  // The C entry point takes the inputs as plain pointers, so shared tensors go in uncopied.
  ::Ort::ThrowOnError(::Ort::GetApi().Run(session.raw(), nullptr, inNames.data(), inValues.data(), inNames.size(),
                                          outNames.data(), outNames.size(), outValues.data()));
  OnnxValues result;
  result.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outValues[i]) result.emplace(outputs[i], std::make_shared<::Ort::Value>(outValues[i]));
  }
  return result;
}

}  // namespace tavro
