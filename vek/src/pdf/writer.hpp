#pragma once

// The PDF file itself: numbered object bodies serialized with a
// cross-reference table and trailer, and the document builder that turns
// laid-out pages and images into the fixed object layout (fonts 1-4, then
// images, the page tree, each page's content and page object, the catalog).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/images.hpp"
#include "pdf/layout.hpp"

namespace vek::present::export_pdf {

namespace writer {

class PdfWriter {
 public:
  // Appends a body; returns its object number (1 for the first).
  uint32_t add(std::string body);
  // Replaces the body of object `number` (a placeholder added earlier).
  void replace(uint32_t number, std::string body);
  size_t size() const { return bodies_.size(); }

  // "<< dict /Length n >>\nstream\n" data "\nendstream".
  static std::string stream_body(std::string_view dict, std::string_view data);

  // The whole file, with object `root` as the document catalog.
  std::string finish(uint32_t root) &&;

 private:
  std::vector<std::string> bodies_;
};

}  // namespace writer

namespace doc {

namespace objects {
std::vector<uint32_t> add_fonts(writer::PdfWriter& w, const std::vector<std::string_view>& names);
uint32_t add_image(writer::PdfWriter& w, const images::PdfImage& image);
uint32_t add_page(writer::PdfWriter& w, const layout::Page& page, uint32_t tree,
                  const std::vector<uint32_t>& fonts, const std::vector<uint32_t>& image_objects);
}  // namespace objects

// The finished file for these pages and images.
std::string build(const std::vector<layout::Page>& pages, const std::vector<images::PdfImage>& images);

}  // namespace doc
}  // namespace vek::present::export_pdf
