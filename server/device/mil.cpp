/*
 * Builds the text of one-operation MIL programs from the sizes given: an addition, a 1 × 1
 * convolution and two matmuls. The shared head from opening() runs up to main's parameter list; a
 * generator then adds its input tensors, its operation and the closing lines that name the result.
 * No state is kept between calls, and sizes go into the text as plain decimals.
 */
#include "server/device/mil.h"

namespace vnxp::mil {

namespace {

std::string n(size_t v) { return std::to_string(v); }

// The program header and the opening of main, shared by every generator.
std::string opening() {
  // Ends inside main's parameter list with the outer brace still open, so the caller's text has to
  // supply the inputs, the body and both closing braces.
  return "program(1.3)\n"
         "[buildInfo = dict<string, string>({{\"coremltools-version\", \"9.0\"}})]\n"
         "{\n"
         " func main<ios18>(\n";
}

}  // namespace

std::string elementwise_add(size_t a, size_t b) {
  const std::string shape = "[1, " + n(a) + ", 1, " + n(b) + "]";
  return opening() + "  tensor<fp16, " + shape + "> a,\n" + "  tensor<fp16, " + shape + "> b\n" + " ) {\n" +
         "  tensor<fp16, " + shape + "> out = add(x = a, y = b);\n" + " } -> (out);\n}\n";
}

std::string matmul_as_conv(size_t a, size_t b, size_t c) {
  // With a = 4, b = 8, c = 16, x is [1, 8, 1, 4] and w is [16, 8, 1, 1]: the convolution sums over
  // the 8 channels at each of the 4 positions and gives [1, 16, 1, 4].
  return opening() + "  tensor<fp16, [1, " + n(b) + ", 1, " + n(a) + "]> x,\n" + "  tensor<fp16, [" + n(c) + ", " +
         n(b) + ", 1, 1]> w\n" + " ) {\n" + "  tensor<fp16, [1, " + n(c) + ", 1, " + n(a) + "]> out =\n" +
         "   conv(x = x, weight = w,\n" + "        strides = [1, 1], pad_type = \"valid\",\n" +
         "        dilations = [1, 1], groups = 1);\n" + " } -> (out);\n}\n";
}

std::string qk_attention(size_t a, size_t b, size_t c) {
  const std::string in = "[" + n(a) + ", " + n(b) + ", 1, " + n(c) + "]";
  return opening() + "  tensor<fp16, " + in + "> q,\n" + "  tensor<fp16, " + in + "> k\n" + " ) {\n" +
         "  bool tx = const()[val = bool(false)];\n" + "  bool ty = const()[val = bool(true)];\n" +
         "  tensor<fp16, [" + n(a) + ", " + n(c) + ", 1, " + n(c) + "]> scores =\n" +
         "   matmul(transpose_x = tx, transpose_y = ty, x = q, y = k);\n" + " } -> (scores);\n}\n";
}

std::string values_matmul(size_t a, size_t b, size_t c) {
  const std::string v = "[" + n(a) + ", " + n(c) + ", 1, " + n(b) + "]";
  return opening() + "  tensor<fp16, [" + n(a) + ", " + n(b) + ", 1, " + n(b) + "]> scores,\n" +
         "  tensor<fp16, " + v + "> v\n" + " ) {\n" + "  bool tx = const()[val = bool(false)];\n" +
         "  bool ty = const()[val = bool(false)];\n" + "  tensor<fp16, " + v + "> out =\n" +
         "   matmul(transpose_x = tx, transpose_y = ty, x = scores, y = v);\n" + " } -> (out);\n}\n";
}

}  // namespace vnxp::mil
