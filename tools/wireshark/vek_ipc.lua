-- vek_ipc.lua: a Wireshark and tshark dissector for the frames that
-- libvek_linux_common's IPC channels carry over TCP.
--
-- A frame is a 4-byte length field L, L payload bytes, and one checksum byte
-- (the bitwise NOT of the payload's byte sum, modulo 256).  Frames follow one
-- another directly on the stream; a reader accepts L from 5 to 1049856.
--
-- Load it one of two ways:
--   * copy it into the personal Lua plugin folder,
--       mkdir -p ~/.local/lib/wireshark/plugins
--       cp vek_ipc.lua ~/.local/lib/wireshark/plugins/
--     (the vek-ipc package puts it into the global one,
--     /usr/lib/<multiarch>/wireshark/plugins/, which needs no option);
--   * or name it on the command line:
--       tshark -X lua_script:vek_ipc.lua -r capture.pcap
--       wireshark -X lua_script:vek_ipc.lua capture.pcap
--
-- It decodes TCP ports 7000, 7001 and 7002 (the client, management and
-- device families' default ports); the "TCP ports" preference changes them,
-- e.g. -o vekipc.tcp_ports:7000-7002,9000, and "Decode As" reaches any other
-- port: -d tcp.port==45123,vekipc.  Captures written by `vek-ipc tap --pcap`
-- show the listener on its family's default port, so they decode as they
-- stand.
-- A live capture of a busy channel holds retransmitted and reordered
-- segments: add -o tcp.reassemble_out_of_order:TRUE, or no frame across
-- them is reassembled.
--
-- Display filter fields: vekipc.len, vekipc.payload, vekipc.checksum,
-- vekipc.checksum.status (0 Bad, 1 Good: Wireshark's checksum-status values),
-- vekipc.checksum_calculated, vekipc.direction.

local vekipc = Proto("vekipc", "VEK IPC frame")

-- The bounds a reader applies to L.
local MIN_LEN = 5
local MAX_LEN = 1049856
-- A length field above this is not taken for a frame at all: the stream has
-- lost its framing (garbage, or a capture that starts inside a frame), and
-- waiting for that many bytes would swallow the rest of the stream.  The
-- tap in vek-ipc draws the same line.
local FRAMING_LIMIT = 16 * 1024 * 1024

local DEFAULT_PORTS = "7000-7002"

local status_names = { [0] = "Bad", [1] = "Good", [2] = "Unverified", [3] = "Not present", [4] = "Illegal" }
local STATUS_BAD = 0
local STATUS_GOOD = 1

local f_len = ProtoField.uint32("vekipc.len", "Length", base.DEC, nil, nil, "Payload bytes (L)")
local f_payload = ProtoField.bytes("vekipc.payload", "Payload")
local f_checksum = ProtoField.uint8("vekipc.checksum", "Checksum", base.HEX)
local f_checksum_status = ProtoField.uint8("vekipc.checksum.status", "Checksum Status", base.DEC, status_names)
local f_checksum_calc = ProtoField.uint8("vekipc.checksum_calculated", "Calculated Checksum", base.HEX)
local f_direction = ProtoField.string("vekipc.direction", "Direction")
local f_undecoded = ProtoField.bytes("vekipc.undecoded", "Undecoded bytes")
vekipc.fields = { f_len, f_payload, f_checksum, f_checksum_status, f_checksum_calc, f_direction, f_undecoded }

local e_checksum_bad = ProtoExpert.new("vekipc.checksum_bad.expert", "Bad checksum: a reader refuses this frame",
    expert.group.CHECKSUM, expert.severity.ERROR)
local e_len_bounds = ProtoExpert.new("vekipc.len.bounds",
    "Length outside " .. MIN_LEN .. " to " .. MAX_LEN .. ": a reader refuses this frame",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_framing_lost = ProtoExpert.new("vekipc.framing_lost",
    "Length field above " .. FRAMING_LIMIT .. ": framing lost, the rest of the segment is not decoded",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_incomplete = ProtoExpert.new("vekipc.incomplete",
    "Frame incomplete: TCP reassembly is off or the stream ends inside the frame",
    expert.group.MALFORMED, expert.severity.WARN)
vekipc.experts = { e_checksum_bad, e_len_bounds, e_framing_lost, e_incomplete }

vekipc.prefs.tcp_ports = Pref.range("TCP ports", DEFAULT_PORTS, "TCP ports on which frames are decoded", 65535)
vekipc.prefs.byte_order = Pref.enum("Length byte order", 0,
    "Byte order of the 4-byte length field: that of the host's base library codec (the stand-in's is big-endian)",
    { { 1, "Big-endian", 0 }, { 2, "Little-endian", 1 } }, false)

local function read_len(range)
    if vekipc.prefs.byte_order == 1 then return range:le_uint() end
    return range:uint()
end

local function add_len(tree, range)
    if vekipc.prefs.byte_order == 1 then return tree:add_le(f_len, range) end
    return tree:add(f_len, range)
end

-- The bitwise NOT of the byte sum, modulo 256; read in slices so that a
-- 1 MiB payload costs few calls into Wireshark.
local function checksum_of(tvb, offset, len)
    local sum = 0
    local pos = offset
    local last = offset + len
    while pos < last do
        local n = math.min(4096, last - pos)
        local bytes = tvb:raw(pos, n)
        for i = 1, n do sum = sum + bytes:byte(i) end
        pos = pos + n
    end
    return 255 - (sum % 256)
end

-- Up to limit bytes of the payload for the Info column: text where every
-- byte shown is printable, hex otherwise.
local function summary(tvb, offset, len, limit)
    local n = math.min(len, limit)
    if n == 0 then return "" end
    local bytes = tvb:raw(offset, n)
    local more = len > n and "..." or ""
    if bytes:find("[^\32-\126]") == nil then return ' "' .. bytes .. '"' .. more end
    local hex = {}
    for i = 1, math.min(n, 8) do hex[#hex + 1] = string.format("%02x", bytes:byte(i)) end
    return " hex " .. table.concat(hex, " ") .. ((len > 8) and " ..." or "")
end

local function direction(pinfo)
    -- The port the dissector was reached by is the listener's.
    local listener = pinfo.match_uint
    if listener ~= nil and listener ~= 0 then
        if pinfo.dst_port == listener then return "to the listener" end
        if pinfo.src_port == listener then return "from the listener" end
    end
    return nil
end

-- Dissects the frame at offset, which the caller has whole in tvb.
local function dissect_frame(tvb, pinfo, tree, offset, len, dir)
    local frame_len = len + 5
    local sub = tree:add(vekipc, tvb(offset, frame_len), "VEK IPC frame, L=" .. len)
    if dir ~= nil then sub:add(f_direction, dir):set_generated() end
    local len_item = add_len(sub, tvb(offset, 4))
    local refused = {}
    if len < MIN_LEN or len > MAX_LEN then
        len_item:add_proto_expert_info(e_len_bounds)
        refused[#refused + 1] = "length outside " .. MIN_LEN .. ".." .. MAX_LEN
    end
    if len > 0 then
        sub:add(f_payload, tvb(offset + 4, len))
    else
        -- Empty, but present, so that field lists keep one entry per frame.
        sub:add(f_payload, tvb(offset + 4, 0))
    end
    local got = tvb(offset + 4 + len, 1):uint()
    local want = checksum_of(tvb, offset + 4, len)
    local status = got == want and STATUS_GOOD or STATUS_BAD
    local sum_item = sub:add(f_checksum, tvb(offset + 4 + len, 1))
    sub:add(f_checksum_calc, want):set_generated()
    local status_item = sub:add(f_checksum_status, status):set_generated()
    if status == STATUS_BAD then
        sum_item:append_text(string.format(" incorrect, should be 0x%02x", want))
        status_item:add_proto_expert_info(e_checksum_bad)
        refused[#refused + 1] = "bad checksum"
    end
    local info = "L=" .. len .. " " .. status_names[status] .. summary(tvb, offset + 4, len, 24)
    if #refused > 0 then info = info .. " [refused: " .. table.concat(refused, ", ") .. "]" end
    sub:append_text(", checksum " .. status_names[status])
    return info
end

function vekipc.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    if total ~= tvb:reported_len() then return 0 end  -- cut by the snap length
    local offset = 0
    local infos = {}
    local dir = direction(pinfo)
    while offset < total do
        local left = total - offset
        if left < 4 then
            if pinfo.can_desegment > 0 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            local sub = tree:add(vekipc, tvb(offset, left), "VEK IPC frame, length field incomplete")
            sub:add_proto_expert_info(e_incomplete)
            offset = total
            break
        end
        local len = read_len(tvb(offset, 4))
        if len > FRAMING_LIMIT then
            local sub = tree:add(vekipc, tvb(offset, left), "VEK IPC framing lost")
            if dir ~= nil then sub:add(f_direction, dir):set_generated() end
            add_len(sub, tvb(offset, 4)):add_proto_expert_info(e_framing_lost)
            sub:add(f_undecoded, tvb(offset, left))
            infos[#infos + 1] = "framing lost (length field " .. len .. ")"
            offset = total
            break
        end
        if left < len + 5 then
            if pinfo.can_desegment > 0 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = len + 5 - left
                break
            end
            local sub = tree:add(vekipc, tvb(offset, left), "VEK IPC frame, L=" .. len .. ", incomplete")
            add_len(sub, tvb(offset, 4))
            sub:add_proto_expert_info(e_incomplete)
            infos[#infos + 1] = "L=" .. len .. " incomplete"
            offset = total
            break
        end
        infos[#infos + 1] = dissect_frame(tvb, pinfo, tree, offset, len, dir)
        offset = offset + len + 5
    end
    if #infos > 0 then
        pinfo.cols.protocol = "VEKIPC"
        -- After a reassembled frame, TCP calls again for the rest of the
        -- segment behind a fence in the Info column: append to it then.
        local text = table.concat(infos, "; ")
        if pinfo.private["vekipc.info"] ~= nil then
            pinfo.cols.info:append("; " .. text)
        else
            pinfo.cols.info = text
        end
        pinfo.private["vekipc.info"] = "1"
    end
    -- All of it is ours, also when the rest waits for reassembly.
    return total
end

local tcp_table = DissectorTable.get("tcp.port")
local registered_ports = DEFAULT_PORTS
tcp_table:add(registered_ports, vekipc)

function vekipc.prefs_changed()
    local wanted = vekipc.prefs.tcp_ports
    if wanted == registered_ports then return end
    if registered_ports ~= "" then tcp_table:remove(registered_ports, vekipc) end
    if wanted ~= "" then tcp_table:add(wanted, vekipc) end
    registered_ports = wanted
end
