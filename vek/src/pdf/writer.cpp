/*
 * Assembles numbered PDF objects into a complete file. PdfWriter gathers object bodies, and finish
 * prints them in the order added, followed by a table of their byte offsets. doc::build adds fonts
 * and images first, then an empty page tree, the pages with their content, and the catalog.
 * References are numbers written into the text of a body, so an object has to be added before
 * another can name it.
 */
#include "pdf/writer.hpp"

#include <fmt/format.h>

namespace vek::present::export_pdf {
namespace writer {

// Numbers start at 1, because entry 0 of the cross-reference table is reserved.
uint32_t PdfWriter::add(std::string body) {
  bodies_.push_back(std::move(body));
  return static_cast<uint32_t>(bodies_.size());
}

void PdfWriter::replace(uint32_t number, std::string body) {
  if (number >= 1 && number <= bodies_.size()) bodies_[number - 1] = std::move(body);
}

// /Length counts the data alone, without the line breaks set around it.
std::string PdfWriter::stream_body(std::string_view dict, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 128);
  out += "<< ";
  out += dict;
  out += fmt::format(" /Length {} >>\nstream\n", data.size());
  out += data;
  out += "\nendstream";
  return out;
}

std::string PdfWriter::finish(uint32_t root) && {
  size_t total = 64;
  for (const auto& body : bodies_) total += body.size() + 48;
  std::string out;
  out.reserve(total);
  // The four bytes above 0x7F mark the file as binary for tools that would otherwise treat it as
  // text.
  out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  offsets.reserve(bodies_.size());
  for (size_t i = 0; i < bodies_.size(); ++i) {
    // Taken before the object's header is written, since the table points at that header. The
    // first object starts at byte 15.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n", i + 1);
    out += bodies_[i];
    out += "\nendobj\n";
  }
  const size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n", bodies_.size() + 1);
  out += "0000000000 65535 f \n";
  // An entry must be exactly 20 bytes, line end included, hence the zero-filled offset and the
  // space before the line feed.
  for (size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", bodies_.size() + 1, root, xref);
  bodies_.clear();
  return out;
}

}  // namespace writer

namespace doc {
namespace objects {

std::vector<uint32_t> add_fonts(writer::PdfWriter& w, const std::vector<std::string_view>& names) {
  std::vector<uint32_t> numbers;
  for (auto name : names)
    numbers.push_back(
        w.add(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /{} /Encoding /WinAnsiEncoding >>", name)));
  return numbers;
}

uint32_t add_image(writer::PdfWriter& w, const images::PdfImage& image) {
  // A null filter leaves the /Filter entry out, and the data is then read as raw samples.
  const std::string dict =
      fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} /BitsPerComponent {}{}",
                  image.width, image.height, image.color_space, static_cast<unsigned>(image.bits_per_component),
                  image.filter ? fmt::format(" /Filter {}", image.filter) : std::string());
  return w.add(writer::PdfWriter::stream_body(dict, image.data));
}

uint32_t add_page(writer::PdfWriter& w, const layout::Page& page, uint32_t tree,
                  const std::vector<uint32_t>& fonts, const std::vector<uint32_t>& image_objects) {
  const uint32_t content = w.add(writer::PdfWriter::stream_body("", page.content));
  std::string font_entries;
  for (size_t i = 0; i < fonts.size(); ++i) font_entries += fmt::format("/F{} {} 0 R ", i + 1, fonts[i]);
  std::string xobjects;
  if (!page.images.empty()) {
    std::string entries;
    for (size_t index : page.images)
      if (index < image_objects.size()) entries += fmt::format("/Im{} {} 0 R ", index, image_objects[index]);
    xobjects = fmt::format("/XObject << {}>>", entries);
  }
  return w.add(fmt::format(
      "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}] /Resources << /Font << {}>> {} >> /Contents {} 0 R >>",
      tree, layout::kPageWidth, layout::kPageHeight, font_entries, xobjects, content));
}

}  // namespace objects

std::string build(const std::vector<layout::Page>& pages, const std::vector<images::PdfImage>& images) {
  writer::PdfWriter w;
  const auto fonts = objects::add_fonts(w, {"Helvetica", "Helvetica-Bold", "Courier", "Helvetica-Oblique"});
  std::vector<uint32_t> image_objects;
  for (const auto& image : images) image_objects.push_back(objects::add_image(w, image));
  // Pages need the tree's number and the tree needs theirs, so an empty body holds the number
  // until the pages exist.
  const uint32_t tree = w.add("");
  std::string kids;
  for (const auto& page : pages) {
    if (!kids.empty()) kids += ' ';
    kids += fmt::format("{} 0 R", objects::add_page(w, page, tree, fonts, image_objects));
  }
  w.replace(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  const uint32_t catalog = w.add(fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  return std::move(w).finish(catalog);
}

}  // namespace doc
}  // namespace vek::present::export_pdf
