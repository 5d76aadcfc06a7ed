#include "files/image_resize.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::files {
namespace {

// For each output position along one axis, the input positions it draws
// from and their weights (summing to 1).
struct AxisWeights {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;
  std::vector<float> weights;
};

AxisWeights make_axis(std::uint32_t in, std::uint32_t out) {
  AxisWeights axis;
  axis.first.resize(out);
  axis.count.resize(out);
  axis.offset.resize(out);
  auto add = [&](std::uint32_t o, std::uint32_t first, std::initializer_list<float> ws) {
    axis.first[o] = first;
    axis.count[o] = static_cast<std::uint32_t>(ws.size());
    axis.offset[o] = static_cast<std::uint32_t>(axis.weights.size());
    axis.weights.insert(axis.weights.end(), ws);
  };
  if (in == out) {
    for (std::uint32_t o = 0; o < out; ++o) add(o, o, {1.0f});
  } else if (in > out) {
    // Area average: output pixel o covers [o * scale, (o + 1) * scale) of the input.
    const double scale = static_cast<double>(in) / out;
    for (std::uint32_t o = 0; o < out; ++o) {
      const double lo = o * scale;
      const double hi = std::min<double>(in, (o + 1) * scale);
      auto i0 = static_cast<std::uint32_t>(std::floor(lo));
      auto i1 = std::min<std::uint32_t>(in, static_cast<std::uint32_t>(std::ceil(hi)));
      axis.first[o] = i0;
      axis.offset[o] = static_cast<std::uint32_t>(axis.weights.size());
      std::uint32_t n = 0;
      for (std::uint32_t i = i0; i < i1; ++i) {
        double cover = std::min<double>(hi, i + 1.0) - std::max<double>(lo, i);
        if (cover <= 1e-9) {
          if (n == 0) ++axis.first[o];  // a sliver left by rounding at the start
          continue;
        }
        axis.weights.push_back(static_cast<float>(cover / scale));
        ++n;
      }
      axis.count[o] = n;
    }
  } else {
    // Linear interpolation between the two nearest input centres.
    const double scale = static_cast<double>(in) / out;
    for (std::uint32_t o = 0; o < out; ++o) {
      double centre = std::clamp((o + 0.5) * scale - 0.5, 0.0, static_cast<double>(in - 1));
      auto i0 = static_cast<std::uint32_t>(std::floor(centre));
      auto t = static_cast<float>(centre - i0);
      if (i0 + 1 < in && t > 0.0f) {
        add(o, i0, {1.0f - t, t});
      } else {
        add(o, i0, {1.0f});
      }
    }
  }
  return axis;
}

// Horizontal pass over one row of floats (already weighted by alpha).
template <int C>
void filter_row(const float* row, const AxisWeights& axis, std::uint32_t out_width, float* out) {
  for (std::uint32_t o = 0; o < out_width; ++o) {
    float acc[C] = {};
    const float* p = row + static_cast<std::size_t>(axis.first[o]) * C;
    const float* w = axis.weights.data() + axis.offset[o];
    const std::uint32_t n = axis.count[o];
    for (std::uint32_t k = 0; k < n; ++k, p += C) {
      for (int c = 0; c < C; ++c) acc[c] += p[c] * w[k];
    }
    for (int c = 0; c < C; ++c) out[static_cast<std::size_t>(o) * C + c] = acc[c];
  }
}

void filter_row_any(int channels, const float* row, const AxisWeights& axis,
                    std::uint32_t out_width, float* out) {
  switch (channels) {
    case 1:
      return filter_row<1>(row, axis, out_width, out);
    case 2:
      return filter_row<2>(row, axis, out_width, out);
    case 3:
      return filter_row<3>(row, axis, out_width, out);
    default:
      return filter_row<4>(row, axis, out_width, out);
  }
}

// dst = w * src, or dst += w * src: at full picture width this is where the
// resampling time goes, so the 8- and 16-bit forms convert eight or sixteen
// samples at a time with SSE2 (the compiler's default cost model leaves the
// plain loop scalar).
template <bool kFirst>
inline void store_weighted(float* dst, float v) {
  if constexpr (kFirst) {
    *dst = v;
  } else {
    *dst += v;
  }
}

#if defined(__SSE2__)
template <bool kFirst>
inline void store_weighted4(float* dst, __m128 v) {
  if constexpr (!kFirst) v = _mm_add_ps(v, _mm_loadu_ps(dst));
  _mm_storeu_ps(dst, v);
}
#endif

template <bool kFirst>
void scale_row(float* dst, const std::uint8_t* src, std::size_t n, float w) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 weight = _mm_set1_ps(w);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
    const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
    store_weighted4<kFirst>(dst + i,
                            _mm_mul_ps(weight, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero))));
    store_weighted4<kFirst>(dst + i + 4,
                            _mm_mul_ps(weight, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero))));
    store_weighted4<kFirst>(dst + i + 8,
                            _mm_mul_ps(weight, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero))));
    store_weighted4<kFirst>(dst + i + 12,
                            _mm_mul_ps(weight, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero))));
  }
#endif
  for (; i < n; ++i) store_weighted<kFirst>(dst + i, w * static_cast<float>(src[i]));
}

template <bool kFirst>
void scale_row(float* dst, const std::uint16_t* src, std::size_t n, float w) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 weight = _mm_set1_ps(w);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    store_weighted4<kFirst>(dst + i,
                            _mm_mul_ps(weight, _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero))));
    store_weighted4<kFirst>(dst + i + 4,
                            _mm_mul_ps(weight, _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero))));
  }
#endif
  for (; i < n; ++i) store_weighted<kFirst>(dst + i, w * static_cast<float>(src[i]));
}

template <bool kFirst>
void scale_row(float* dst, const float* src, std::size_t n, float w) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 weight = _mm_set1_ps(w);
  for (; i + 4 <= n; i += 4) {
    store_weighted4<kFirst>(dst + i, _mm_mul_ps(weight, _mm_loadu_ps(src + i)));
  }
#endif
  for (; i < n; ++i) store_weighted<kFirst>(dst + i, w * src[i]);
}

template <class Sample>
void scale_into(float* dst, const Sample* src, std::size_t n, float w, bool first) {
  if (first) {
    scale_row<true>(dst, src, n, w);
  } else {
    scale_row<false>(dst, src, n, w);
  }
}

// One input row as floats, colour multiplied by alpha.
template <class Sample>
void premultiply(const std::uint8_t* row, std::size_t pixels, int channels, float* out) {
  for (std::size_t x = 0; x < pixels; ++x) {
    Sample px[4];
    std::memcpy(px, row + x * channels * sizeof(Sample), channels * sizeof(Sample));
    const auto a = static_cast<float>(px[channels - 1]);
    for (int c = 0; c < channels - 1; ++c) out[x * channels + c] = static_cast<float>(px[c]) * a;
    out[x * channels + channels - 1] = a;
  }
}

inline std::uint32_t to_sample(float v, float max) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0f, max) + 0.5f);
}

}  // namespace

PixelSize fit_into_box(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  assert(width > 0 && height > 0);
  const double r = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  auto side = [r](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * r)));
  };
  return {side(width), side(height)};
}

// What both resamplers know of a resize: the two sizes, the pixel layout and
// each axis's filter weights.
struct ResampleGeometry {
  ResampleGeometry(PixelSize in_size, PixelSize out_size, ColorLayout pixel_layout, int depth)
      : in(in_size),
        out(out_size),
        layout(pixel_layout),
        bit_depth(depth),
        channels(channel_count(pixel_layout)),
        horizontal(make_axis(in_size.width, out_size.width)),
        vertical(make_axis(in_size.height, out_size.height)) {
    assert(in.width > 0 && in.height > 0 && out.width > 0 && out.height > 0);
  }
  PixelSize in;
  PixelSize out;
  ColorLayout layout;
  int bit_depth;
  int channels;
  AxisWeights horizontal;
  AxisWeights vertical;
};

// Rows are filtered vertically first, at full width, where the work is long
// contiguous loops; each output row is then filtered horizontally once. An
// output row collects its input rows in a slot of a small ring, since only a
// few output rows are in progress at any time.
struct RowResampler::Impl : ResampleGeometry {
  using ResampleGeometry::ResampleGeometry;
  std::size_t row_floats = 0;  // in.width * channels
  std::uint32_t slots = 0;
  std::vector<float> ring;              // slots * row_floats
  std::vector<float> weighted;          // one premultiplied input row (alpha layouts)
  std::vector<std::uint16_t> wide_row;  // one aligned 16-bit input row
  std::vector<float> line;              // one output row before conversion
  std::uint32_t pushed = 0;
  std::uint32_t next_output = 0;  // the first output row not yet written
  Raster result;

  float* slot(std::uint32_t o) { return ring.data() + (o % slots) * row_floats; }
  std::uint32_t last_input(std::uint32_t o) const {
    return vertical.first[o] + vertical.count[o] - 1;
  }
  void emit(std::uint32_t o);
};

RowResampler::RowResampler(PixelSize in, PixelSize out, ColorLayout layout, int bit_depth)
    : impl_(std::make_unique<Impl>(in, out, layout, bit_depth)) {
  Impl& m = *impl_;
  m.row_floats = static_cast<std::size_t>(in.width) * m.channels;
  // The most output rows any one input row feeds bounds the rows in progress.
  std::vector<std::uint32_t> feeds(in.height, 0);
  for (std::uint32_t o = 0; o < out.height; ++o) {
    for (std::uint32_t k = 0; k < m.vertical.count[o]; ++k) ++feeds[m.vertical.first[o] + k];
  }
  m.slots = std::max<std::uint32_t>(1, *std::max_element(feeds.begin(), feeds.end()) + 1);
  m.ring.resize(m.slots * m.row_floats);
  if (has_alpha(layout)) m.weighted.resize(m.row_floats);
  m.line.resize(static_cast<std::size_t>(out.width) * m.channels);
  m.result.width = out.width;
  m.result.height = out.height;
  m.result.layout = layout;
  m.result.bit_depth = bit_depth;
  m.result.pixels.resize(m.result.row_bytes() * out.height);
}

RowResampler::~RowResampler() = default;

namespace {

// One output row from its filtered floats (colour still multiplied by alpha)
// into the picture's samples.
void write_output_row(const float* line, std::uint32_t width, int channels, ColorLayout layout,
                      int bit_depth, std::uint8_t* dst) {
  const int c = channels;
  const bool alpha = has_alpha(layout);
  const bool wide = bit_depth == 16;
  const float max = wide ? 65535.0f : 255.0f;
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* p = line + static_cast<std::size_t>(x) * c;
    std::uint32_t samples[4];
    if (alpha) {
      const float a = p[c - 1];
      for (int k = 0; k < c - 1; ++k) samples[k] = a > 0.0f ? to_sample(p[k] / a, max) : 0;
      samples[c - 1] = to_sample(a, max);
    } else {
      for (int k = 0; k < c; ++k) samples[k] = to_sample(p[k], max);
    }
    for (int k = 0; k < c; ++k) {
      if (wide) {
        auto v = static_cast<std::uint16_t>(samples[k]);
        std::memcpy(dst, &v, 2);
        dst += 2;
      } else {
        *dst++ = static_cast<std::uint8_t>(samples[k]);
      }
    }
  }
}

// Most output rows any input row feeds: three when shrinking, more when a
// few rows are stretched over many.
std::uint64_t rows_in_progress(PixelSize in, PixelSize out) {
  return in.height >= out.height ? 3 : out.height / in.height + 3;
}

}  // namespace

void RowResampler::Impl::emit(std::uint32_t o) {
  filter_row_any(channels, slot(o), horizontal, out.width, line.data());
  write_output_row(line.data(), out.width, channels, layout, bit_depth,
                   result.pixels.data() + result.row_bytes() * o);
}

void RowResampler::push_row(const std::uint8_t* row) {
  Impl& m = *impl_;
  assert(m.pushed < m.in.height);
  const std::uint32_t y = m.pushed++;
  const bool alpha = has_alpha(m.layout);
  const bool wide = m.bit_depth == 16;
  if (alpha) {
    if (wide) {
      premultiply<std::uint16_t>(row, m.in.width, m.channels, m.weighted.data());
    } else {
      premultiply<std::uint8_t>(row, m.in.width, m.channels, m.weighted.data());
    }
  }
  if (!alpha && wide) {
    // 16-bit rows may sit at any byte offset in the decoder's buffer.
    m.wide_row.resize(m.row_floats);
    std::memcpy(m.wide_row.data(), row, m.row_floats * 2);
  }
  // The output rows fed by y are contiguous and start at or after next_output.
  for (std::uint32_t o = m.next_output; o < m.out.height && m.vertical.first[o] <= y; ++o) {
    if (y > m.last_input(o)) continue;
    const std::uint32_t k = y - m.vertical.first[o];
    const float w = m.vertical.weights[m.vertical.offset[o] + k];
    float* dst = m.slot(o);
    if (alpha) {
      scale_into(dst, m.weighted.data(), m.row_floats, w, k == 0);
    } else if (wide) {
      scale_into(dst, m.wide_row.data(), m.row_floats, w, k == 0);
    } else {
      scale_into(dst, row, m.row_floats, w, k == 0);
    }
  }
  while (m.next_output < m.out.height && m.last_input(m.next_output) <= y) {
    m.emit(m.next_output++);
  }
}

std::uint32_t RowResampler::rows_pushed() const { return impl_->pushed; }

Raster RowResampler::finish() {
  Impl& m = *impl_;
  assert(m.pushed == m.in.height && m.next_output == m.out.height);
  return std::move(m.result);
}

// Rows are filtered across first, since they come one at a time and only
// the output may be held; each is then added to the output rows it feeds.
// When shrinking, an input pixel falls into at most two output columns, so a
// row's few given pixels are spread straight into them.
struct ScatteredResampler::Impl : ResampleGeometry {
  using ResampleGeometry::ResampleGeometry;
  // Shrinking only: each input column's first output column and its weights
  // there and in the next one.
  std::vector<std::uint32_t> column_first;
  std::vector<float> column_weight;       // 2 per input column
  std::vector<float> grid;                // out.height rows of out.width * channels
  std::vector<float> dense;               // enlarging: one input row, zeros where not given
  std::vector<float> samples;             // the given pixels as floats, colour times alpha
  std::vector<float> line;                // one row filtered across
};

ScatteredResampler::ScatteredResampler(PixelSize in, PixelSize out, ColorLayout layout, int bit_depth)
    : impl_(std::make_unique<Impl>(in, out, layout, bit_depth)) {
  Impl& m = *impl_;
  if (in.width >= out.width) {
    m.column_first.assign(in.width, UINT32_MAX);
    m.column_weight.assign(static_cast<std::size_t>(in.width) * 2, 0.0f);
    for (std::uint32_t o = 0; o < out.width; ++o) {
      for (std::uint32_t k = 0; k < m.horizontal.count[o]; ++k) {
        const std::uint32_t x = m.horizontal.first[o] + k;
        const float w = m.horizontal.weights[m.horizontal.offset[o] + k];
        if (m.column_first[x] == UINT32_MAX) {
          m.column_first[x] = o;
          m.column_weight[2 * x] = w;
        } else {
          assert(o == m.column_first[x] + 1);
          m.column_weight[2 * x + 1] = w;
        }
      }
    }
    for (std::uint32_t x = 0; x < in.width; ++x) {
      if (m.column_first[x] == UINT32_MAX) m.column_first[x] = 0;  // weights stay 0
    }
  } else {
    m.dense.resize(static_cast<std::size_t>(in.width) * m.channels);
  }
  m.grid.assign(static_cast<std::size_t>(out.height) * out.width * m.channels, 0.0f);
  m.line.resize(static_cast<std::size_t>(out.width) * m.channels);
}

ScatteredResampler::~ScatteredResampler() = default;

void ScatteredResampler::add_pixels(std::uint32_t y, std::uint32_t first, std::uint32_t step,
                                    std::uint32_t count, const std::uint8_t* pixels) {
  Impl& m = *impl_;
  assert(y < m.in.height && count > 0 && first + std::uint64_t{step} * (count - 1) < m.in.width);
  const int c = m.channels;
  const std::size_t n = static_cast<std::size_t>(count) * c;
  m.samples.resize(n);
  const bool wide = m.bit_depth == 16;
  if (has_alpha(m.layout)) {
    if (wide) {
      premultiply<std::uint16_t>(pixels, count, c, m.samples.data());
    } else {
      premultiply<std::uint8_t>(pixels, count, c, m.samples.data());
    }
  } else if (wide) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t v;
      std::memcpy(&v, pixels + 2 * i, 2);
      m.samples[i] = static_cast<float>(v);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) m.samples[i] = static_cast<float>(pixels[i]);
  }

  std::fill(m.line.begin(), m.line.end(), 0.0f);
  spread_line(y, first, step, count);
}

void ScatteredResampler::add_indexed_pixels(std::uint32_t y, std::uint32_t first, std::uint32_t count,
                                            const std::uint8_t* indices, const float* palette) {
  Impl& m = *impl_;
  assert(m.channels == 4 && y < m.in.height && count > 0 && first + std::uint64_t{count} <= m.in.width);
  if (!m.dense.empty()) {
    m.samples.resize(static_cast<std::size_t>(count) * 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(m.samples.data() + 4 * static_cast<std::size_t>(i), palette + 4 * indices[i], sizeof(float) * 4);
    }
    std::fill(m.line.begin(), m.line.end(), 0.0f);
    spread_line(y, first, 1, count);
    return;
  }
  std::fill(m.line.begin(), m.line.end(), 0.0f);
  float* line = m.line.data();
  // Pixels wholly inside one output column share its weight: their colours
  // are summed first and weighed once.
  float run[4] = {};
  std::uint32_t run_column = UINT32_MAX;
  float run_weight = 0.0f;
  auto flush = [&] {
    if (run_column == UINT32_MAX) return;
    float* dst = line + 4 * static_cast<std::size_t>(run_column);
    for (int k = 0; k < 4; ++k) dst[k] += run_weight * run[k];
    run_column = UINT32_MAX;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t x = first + i;
    const float* p = palette + 4 * indices[i];
    const std::uint32_t o = m.column_first[x];
    const float w0 = m.column_weight[2 * x];
    const float w1 = m.column_weight[2 * x + 1];
    if (w1 == 0.0f && o == run_column && w0 == run_weight) {
      for (int k = 0; k < 4; ++k) run[k] += p[k];
      continue;
    }
    flush();
    if (w1 == 0.0f) {
      run_column = o;
      run_weight = w0;
      for (int k = 0; k < 4; ++k) run[k] = p[k];
      continue;
    }
    float* dst = line + 4 * static_cast<std::size_t>(o);
    for (int k = 0; k < 4; ++k) {
      dst[k] += w0 * p[k];
      dst[4 + k] += w1 * p[k];
    }
  }
  flush();
  add_line(y);
}

// Spreads m.samples (count pixels of row y at first, first + step, ...)
// across into m.line, then down into the output rows.
void ScatteredResampler::spread_line(std::uint32_t y, std::uint32_t first, std::uint32_t step,
                                     std::uint32_t count) {
  Impl& m = *impl_;
  const int c = m.channels;
  if (m.dense.empty()) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t x = first + i * step;
      const std::uint32_t o = m.column_first[x];
      const float w0 = m.column_weight[2 * x];
      const float w1 = m.column_weight[2 * x + 1];
      const float* p = m.samples.data() + static_cast<std::size_t>(i) * c;
      float* dst = m.line.data() + static_cast<std::size_t>(o) * c;
      for (int k = 0; k < c; ++k) dst[k] += w0 * p[k];
      if (w1 != 0.0f) {
        for (int k = 0; k < c; ++k) dst[c + k] += w1 * p[k];
      }
    }
  } else {
    std::fill(m.dense.begin(), m.dense.end(), 0.0f);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(m.dense.data() + static_cast<std::size_t>(first + i * step) * c,
                  m.samples.data() + static_cast<std::size_t>(i) * c, sizeof(float) * c);
    }
    filter_row_any(c, m.dense.data(), m.horizontal, m.out.width, m.line.data());
  }
  add_line(y);
}

// Adds m.line, row y filtered across, to the output rows it feeds.
void ScatteredResampler::add_line(std::uint32_t y) {
  Impl& m = *impl_;
  // The output rows fed by y are contiguous; find the first by its last input row.
  const std::size_t row_floats = static_cast<std::size_t>(m.out.width) * m.channels;
  std::uint32_t lo = 0;
  std::uint32_t hi = m.out.height;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (m.vertical.first[mid] + m.vertical.count[mid] <= y) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (std::uint32_t o = lo; o < m.out.height && m.vertical.first[o] <= y; ++o) {
    const std::uint32_t k = y - m.vertical.first[o];
    if (k >= m.vertical.count[o]) continue;
    const float w = m.vertical.weights[m.vertical.offset[o] + k];
    float* dst = m.grid.data() + row_floats * o;
    for (std::size_t i = 0; i < row_floats; ++i) dst[i] += w * m.line[i];
  }
}

Raster ScatteredResampler::finish() {
  Impl& m = *impl_;
  Raster result;
  result.width = m.out.width;
  result.height = m.out.height;
  result.layout = m.layout;
  result.bit_depth = m.bit_depth;
  result.pixels.resize(result.row_bytes() * m.out.height);
  const std::size_t row_floats = static_cast<std::size_t>(m.out.width) * m.channels;
  for (std::uint32_t o = 0; o < m.out.height; ++o) {
    write_output_row(m.grid.data() + row_floats * o, m.out.width, m.channels, m.layout, m.bit_depth,
                     result.pixels.data() + result.row_bytes() * o);
  }
  return result;
}

std::uint64_t row_resampler_bytes(PixelSize in, PixelSize out, ColorLayout layout) {
  const std::uint64_t c = static_cast<std::uint64_t>(channel_count(layout));
  const std::uint64_t row_floats = std::uint64_t{in.width} * c;
  // The ring, one weighted row, one 16-bit row, the axes and the rows each input feeds.
  return rows_in_progress(in, out) * row_floats * 4 + row_floats * 6 +
         (std::uint64_t{in.width} + in.height) * 20 + std::uint64_t{in.height} * 4 +
         std::uint64_t{out.width} * out.height * c * 2 + 4096;
}

std::uint64_t scattered_resampler_bytes(PixelSize in, PixelSize out, ColorLayout layout) {
  const std::uint64_t c = static_cast<std::uint64_t>(channel_count(layout));
  // The output grid, the given row as floats (or the dense row), the column
  // tables, the axes and the finished picture.
  return std::uint64_t{out.width} * out.height * c * 6 + std::uint64_t{in.width} * c * 4 +
         std::uint64_t{in.width} * 12 + (std::uint64_t{in.width} + in.height) * 20 + 4096;
}

Raster resize_raster(const Raster& picture, PixelSize out) {
  RowResampler resampler({picture.width, picture.height}, out, picture.layout, picture.bit_depth);
  const std::size_t stride = picture.row_bytes();
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    resampler.push_row(picture.pixels.data() + stride * y);
  }
  return resampler.finish();
}

}  // namespace korvane::files
