// The whole array layer in one include.
#pragma once

#include "server/array/array.hpp"
#include "server/array/compile.hpp"
#include "server/array/fast.hpp"
#include "server/array/ops.hpp"
#include "server/array/quantized.hpp"
#include "server/array/random.hpp"
#include "server/array/safetensors.hpp"
