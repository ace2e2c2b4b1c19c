#include "proxy/proc_net_tcp.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace tallyrun::proxy_server {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Puts the bytes of a 32-bit word, as a machine of word order `order` holds it in memory, at `out`.
void store_word(std::uint32_t word, std::endian order, unsigned char* out) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == std::endian::little ? 8 * i : 8 * (3 - i);
    out[i] = static_cast<unsigned char>(word >> shift);
  }
}

// "0100007F:1F40" (IPv4) or 32 hex digits, a colon and the port (IPv6).
std::optional<tcp::endpoint> parse_endpoint(std::string_view text, std::endian order) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.size() != 4)
    return std::nullopt;
  const auto port = parse_number<std::uint16_t>(port_text, 16);
  if (!port || (address.size() != 8 && address.size() != 32))
    return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    const auto value = parse_number<std::uint32_t>(address.substr(word * 8, 8), 16);
    if (!value)
      return std::nullopt;
    store_word(*value, order, bytes.data() + word * 4);
  }
  if (address.size() == 8) {
    const ip::address_v4::bytes_type v4{bytes[0], bytes[1], bytes[2], bytes[3]};
    return tcp::endpoint(ip::address_v4(v4), *port);
  }
  return tcp::endpoint(ip::address_v6(bytes), *port);
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other as it is.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

bool same_end(const tcp::endpoint& a, const tcp::endpoint& b) {
  return a.port() == b.port() && plain(a.address()) == plain(b.address());
}

}  // namespace

std::optional<TcpTableRow> parse_tcp_table_row(std::string_view line, std::endian order) {
  // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode, ...
  constexpr std::size_t LOCAL = 1, REMOTE = 2, UID = 7, INODE = 9, COLUMNS = 10;
  std::array<std::string_view, COLUMNS> columns{};
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < COLUMNS) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos)
      break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    columns[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count < COLUMNS)
    return std::nullopt;
  const auto local = parse_endpoint(columns[LOCAL], order);
  const auto remote = parse_endpoint(columns[REMOTE], order);
  const auto uid = parse_number<std::uint32_t>(columns[UID], 10);
  const auto inode = parse_number<std::uint64_t>(columns[INODE], 10);
  if (!local || !remote || !uid || !inode || local->protocol() != remote->protocol())
    return std::nullopt;
  return TcpTableRow{.local = *local, .remote = *remote, .uid = *uid, .inode = *inode};
}

std::optional<std::uint32_t> tcp_table_owner(std::string_view table, const tcp::endpoint& local,
                                             const tcp::endpoint& remote, std::endian order) {
  std::optional<std::uint32_t> owner;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    const auto row = parse_tcp_table_row(line, order);
    if (!row || row->inode == 0 || !same_end(row->local, local) || !same_end(row->remote, remote))
      continue;
    if (owner && *owner != row->uid)
      return std::nullopt;
    owner = row->uid;
  }
  return owner;
}

}  // namespace tallyrun::proxy_server
