// Command quicgo_peer is a QUIC peer built on quic-go, a QUIC implementation
// that is independent of ours. C++ tests drive it over stdin/stdout to check
// that our transport and relay interoperate with somebody else's code.
//
// The protocol on stdin/stdout is strictly one answer line per command line,
// so a test can script it without any framing: the only unsolicited line is
// the first one (`connected ...`/`error ...` in client mode, `listening ...`
// in server mode). Everything that happens asynchronously (connections
// arriving, the connection closing) is observed through explicit wait_*
// commands instead of being printed whenever it happens. The full command
// language is described in ../README.md.
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// Variant indices of the control message enum; the payload is the u32
// little-endian index followed by the variant's fields.
const (
	msgRegister = 0
	msgConnect  = 2
)

// The datagram reader keeps at most this many unread datagrams; anything
// beyond is dropped (and counted), as a real receiver would drop them.
const dgramQueueLen = 4096

var out = bufio.NewWriter(os.Stdout)

// answer writes one answer line and flushes at once: the test is blocked
// waiting for exactly this line.
func answer(format string, args ...interface{}) {
	line := fmt.Sprintf(format, args...)
	line = strings.NewReplacer("\n", " ", "\r", " ").Replace(line)
	out.WriteString(line)
	out.WriteByte('\n')
	out.Flush()
}

func hexOrDash(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

// parseHex accepts "-" (and the empty string) as an empty byte string, so
// that an empty payload is still one whitespace-free token.
func parseHex(s string) ([]byte, error) {
	if s == "-" || s == "" {
		return []byte{}, nil
	}
	return hex.DecodeString(s)
}

// parseDuration accepts Go durations ("250ms", "2s") and bare numbers,
// which are taken as seconds.
func parseDuration(s string) (time.Duration, error) {
	if n, err := strconv.ParseFloat(s, 64); err == nil {
		return time.Duration(n * float64(time.Second)), nil
	}
	return time.ParseDuration(s)
}

// printable keeps free-text fields (close reasons) on one line.
func printable(s string) string {
	b := []byte(s)
	for i, c := range b {
		if c < 0x20 || c == 0x7f {
			b[i] = '?'
		}
	}
	return string(b)
}

func fingerprint(der []byte) string {
	sum := sha256.Sum256(der)
	return hex.EncodeToString(sum[:])
}

func splitALPN(s string) []string {
	if s == "" {
		return nil
	}
	var protos []string
	for _, p := range strings.Split(s, ",") {
		protos = append(protos, p)
	}
	return protos
}

// ---------------------------------------------------------------------------
// Connection watching shared by both modes.

// peerConn wraps a quic-go connection with a goroutine that drains received
// datagrams into our own queue. quic-go's ReceiveMessage has no timeout, so
// reading it from a dedicated goroutine is what lets `recv` time out; the
// same goroutine is the one that learns why the connection ended, because
// ReceiveMessage returns the close error.
type peerConn struct {
	conn    quic.Connection
	dgrams  chan []byte
	dropped atomic.Int64
	closed  chan struct{}
	mu      sync.Mutex
	closeEr error
}

func newPeerConn(conn quic.Connection) *peerConn {
	pc := &peerConn{conn: conn, dgrams: make(chan []byte, dgramQueueLen), closed: make(chan struct{})}
	go pc.readDatagrams()
	return pc
}

func (pc *peerConn) readDatagrams() {
	for {
		msg, err := pc.conn.ReceiveMessage()
		if err != nil {
			// With datagrams enabled locally, ReceiveMessage only fails
			// once the connection is gone, and then with the close reason.
			pc.mu.Lock()
			pc.closeEr = err
			pc.mu.Unlock()
			close(pc.closed)
			return
		}
		select {
		case pc.dgrams <- msg:
		default:
			pc.dropped.Add(1)
		}
	}
}

func (pc *peerConn) closeError() error {
	pc.mu.Lock()
	defer pc.mu.Unlock()
	return pc.closeEr
}

// describeClose turns the error a connection ended with into the
// `closed ...` answer. Closes that this side initiated (our own `close`
// command, or quic-go detecting a protocol violation by the other side) are
// marked `local`, because a test usually cares who closed.
func describeClose(err error) string {
	var appErr *quic.ApplicationError
	var trErr *quic.TransportError
	var idleErr *quic.IdleTimeoutError
	var hsErr *quic.HandshakeTimeoutError
	var resetErr *quic.StatelessResetError
	switch {
	case errors.As(err, &appErr):
		s := "closed "
		if !appErr.Remote {
			s += "local "
		}
		s += fmt.Sprintf("app %d", uint64(appErr.ErrorCode))
		if appErr.ErrorMessage != "" {
			s += " " + printable(appErr.ErrorMessage)
		}
		return s
	case errors.As(err, &trErr):
		s := "closed "
		if !trErr.Remote {
			s += "local "
		}
		s += fmt.Sprintf("transport %d", uint64(trErr.ErrorCode))
		if trErr.ErrorMessage != "" {
			s += " " + printable(trErr.ErrorMessage)
		}
		return s
	case errors.As(err, &idleErr):
		return "closed idle"
	case errors.As(err, &hsErr):
		return "closed handshake_timeout"
	case errors.As(err, &resetErr):
		return "closed stateless_reset"
	case err == nil:
		return "closed other unknown"
	default:
		return "closed other " + printable(err.Error())
	}
}

// streamResult is what reading a stream to its end produced.
type streamResult struct {
	data    []byte
	fin     bool // the peer finished its send side
	timeout bool // the deadline passed first
	reset   bool // the peer reset the stream (RESET_STREAM / STOP_SENDING)
	code    uint64
	err     error // anything else, typically the connection closing
}

func classify(res *streamResult, err error) {
	var se *quic.StreamError
	var ne net.Error
	switch {
	case errors.Is(err, io.EOF):
		res.fin = true
	case errors.As(err, &se):
		res.reset = true
		res.code = uint64(se.ErrorCode)
	case errors.As(err, &ne) && ne.Timeout() && !isConnClose(err):
		res.timeout = true
	default:
		res.err = err
	}
}

// isConnClose distinguishes an idle-timeout close (also a net.Error with
// Timeout() true) from a stream deadline.
func isConnClose(err error) bool {
	var idleErr *quic.IdleTimeoutError
	var hsErr *quic.HandshakeTimeoutError
	return errors.As(err, &idleErr) || errors.As(err, &hsErr)
}

func readToEnd(s quic.ReceiveStream, deadline time.Time) streamResult {
	var res streamResult
	s.SetReadDeadline(deadline)
	buf := make([]byte, 16384)
	for {
		n, err := s.Read(buf)
		res.data = append(res.data, buf[:n]...)
		if err != nil {
			classify(&res, err)
			if res.timeout {
				// Give up on the stream so its state does not linger.
				s.CancelRead(0)
			}
			return res
		}
	}
}

// exchange opens a bidirectional stream, writes data, finishes the send side
// and reads the peer's side to its end.
func exchange(conn quic.Connection, data []byte, timeout time.Duration) streamResult {
	deadline := time.Now().Add(timeout)
	ctx, cancel := context.WithDeadline(context.Background(), deadline)
	defer cancel()
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		var res streamResult
		if errors.Is(err, context.DeadlineExceeded) {
			res.timeout = true
		} else {
			res.err = fmt.Errorf("open stream: %w", err)
		}
		return res
	}
	s.SetWriteDeadline(deadline)
	if _, err := s.Write(data); err != nil {
		var res streamResult
		classify(&res, err)
		if res.fin {
			res.fin, res.err = false, err
		}
		s.CancelWrite(0)
		s.CancelRead(0)
		return res
	}
	s.Close()
	return readToEnd(s, deadline)
}

// answerIncomplete prints the answer for every outcome except "data followed
// by the end of the stream", for which it prints nothing and returns true so
// that the caller prints its own success answer.
func answerIncomplete(res streamResult) bool {
	switch {
	case res.err != nil:
		answer("error %s", res.err)
	case res.reset:
		answer("reset %d", res.code)
	case res.timeout && len(res.data) == 0:
		answer("timeout")
	case res.timeout:
		answer("partial %s", hex.EncodeToString(res.data))
	case len(res.data) == 0:
		answer("eof")
	default:
		return true
	}
	return false
}

// ---------------------------------------------------------------------------
// Client mode.

type client struct {
	pc      *peerConn
	timeout time.Duration
}

func encodeString(b []byte, s []byte) []byte {
	b = binary.LittleEndian.AppendUint64(b, uint64(len(s)))
	return append(b, s...)
}

func controlFrame(variant uint32, hostID uint64, key []byte) []byte {
	payload := binary.LittleEndian.AppendUint32(nil, variant)
	payload = binary.LittleEndian.AppendUint64(payload, hostID)
	payload = encodeString(payload, key)
	frame := binary.BigEndian.AppendUint32(nil, uint32(len(payload)))
	return append(frame, payload...)
}

// optTimeout reads the optional trailing timeout argument at index i.
func (c *client) optTimeout(args []string, i int) (time.Duration, error) {
	if len(args) > i {
		return parseDuration(args[i])
	}
	return c.timeout, nil
}

func (c *client) run(cmd string, args []string, rest string) bool {
	if c.pc == nil && cmd != "quit" {
		answer("error not connected")
		return true
	}
	switch cmd {
	case "register", "connect":
		if len(args) < 2 || len(args) > 3 {
			answer("error usage: %s <host_id> <key-hex|-> [timeout]", cmd)
			return true
		}
		hostID, err := strconv.ParseUint(args[0], 0, 64)
		if err != nil {
			answer("error bad host_id: %v", err)
			return true
		}
		key, err := parseHex(args[1])
		if err != nil {
			answer("error bad key hex: %v", err)
			return true
		}
		timeout, err := c.optTimeout(args, 2)
		if err != nil {
			answer("error bad timeout: %v", err)
			return true
		}
		variant := uint32(msgRegister)
		if cmd == "connect" {
			variant = msgConnect
		}
		res := exchange(c.pc.conn, controlFrame(variant, hostID, key), timeout)
		if answerIncomplete(res) {
			// The reply must be exactly one length-prefixed frame; anything
			// else is reported raw so the test can see what was sent.
			d := res.data
			if len(d) < 4 || uint64(binary.BigEndian.Uint32(d)) != uint64(len(d)-4) {
				answer("badframe %s", hex.EncodeToString(d))
			} else {
				answer("reply %s", hexOrDash(d[4:]))
			}
		}
	case "raw", "echo_stream":
		if len(args) < 1 || len(args) > 2 {
			answer("error usage: %s <hex|-> [timeout]", cmd)
			return true
		}
		data, err := parseHex(args[0])
		if err != nil {
			answer("error bad hex: %v", err)
			return true
		}
		timeout, err := c.optTimeout(args, 1)
		if err != nil {
			answer("error bad timeout: %v", err)
			return true
		}
		res := exchange(c.pc.conn, data, timeout)
		if answerIncomplete(res) {
			answer("reply %s", hex.EncodeToString(res.data))
		}
	case "accept_uni":
		timeout, err := c.optTimeout(args, 0)
		if err != nil {
			answer("error bad timeout: %v", err)
			return true
		}
		deadline := time.Now().Add(timeout)
		ctx, cancel := context.WithDeadline(context.Background(), deadline)
		s, err := c.pc.conn.AcceptUniStream(ctx)
		cancel()
		if err != nil {
			if errors.Is(err, context.DeadlineExceeded) {
				answer("timeout")
			} else {
				answer("error %v", err)
			}
			return true
		}
		res := readToEnd(s, deadline)
		if res.fin && res.err == nil {
			answer("uni %s", hexOrDash(res.data))
		} else {
			answerIncomplete(res)
		}
	case "send":
		if len(args) > 1 {
			answer("error usage: send [hex|-]")
			return true
		}
		var data []byte
		if len(args) == 1 {
			var err error
			if data, err = parseHex(args[0]); err != nil {
				answer("error bad hex: %v", err)
				return true
			}
		}
		// SendMessage blocks until the frame is queued for a packet; bound
		// it so a stuck connection cannot stall the script.
		done := make(chan error, 1)
		go func() { done <- c.pc.conn.SendMessage(data) }()
		select {
		case err := <-done:
			if err != nil {
				answer("error %v", err)
			} else {
				answer("ok")
			}
		case <-time.After(c.timeout):
			answer("timeout")
		}
	case "recv":
		timeout, err := c.optTimeout(args, 0)
		if err != nil {
			answer("error bad timeout: %v", err)
			return true
		}
		select {
		case d := <-c.pc.dgrams:
			answer("dgram %s", hexOrDash(d))
		default:
			select {
			case d := <-c.pc.dgrams:
				answer("dgram %s", hexOrDash(d))
			case <-time.After(timeout):
				answer("timeout")
			case <-c.pc.closed:
				// Datagrams that arrived before the close are still served.
				select {
				case d := <-c.pc.dgrams:
					answer("dgram %s", hexOrDash(d))
				default:
					answer("error connection %s", describeClose(c.pc.closeError()))
				}
			}
		}
	case "drain":
		n := 0
		for {
			select {
			case <-c.pc.dgrams:
				n++
				continue
			default:
			}
			break
		}
		answer("ok %d %d", n, c.pc.dropped.Load())
	case "spray":
		// Streams the server is not expected to read: each carries the
		// given number of bytes and ends; nothing is read back.
		if len(args) < 3 || len(args) > 4 {
			answer("error usage: spray <uni> <bidi> <bytes> [timeout]")
			return true
		}
		var counts [3]int
		for i := range counts {
			n, err := strconv.Atoi(args[i])
			if err != nil || n < 0 {
				answer("error bad count %q", args[i])
				return true
			}
			counts[i] = n
		}
		timeout, err := c.optTimeout(args, 3)
		if err != nil {
			answer("error bad timeout: %v", err)
			return true
		}
		deadline := time.Now().Add(timeout)
		payload := make([]byte, counts[2])
		uni, bidi := 0, 0
		// Unidirectional streams only while the server grants credit: no
		// waiting for more.
		for uni < counts[0] && time.Now().Before(deadline) {
			s, err := c.pc.conn.OpenUniStream()
			if err != nil {
				break
			}
			s.SetWriteDeadline(deadline)
			s.Write(payload) // a stopped stream fails here; that is expected
			s.Close()
			uni++
		}
		for bidi < counts[1] {
			ctx, cancel := context.WithDeadline(context.Background(), deadline)
			s, err := c.pc.conn.OpenStreamSync(ctx)
			cancel()
			if err != nil {
				break
			}
			s.SetWriteDeadline(deadline)
			s.Write(payload)
			s.Close()
			s.CancelRead(0)
			bidi++
		}
		answer("ok %d %d", uni, bidi)
	case "info":
		st := c.pc.conn.ConnectionState()
		alpn := st.TLS.NegotiatedProtocol
		if alpn == "" {
			alpn = "-"
		}
		dg := 0
		if st.SupportsDatagrams {
			dg = 1
		}
		answer("ok alpn=%s datagrams=%d local=%s remote=%s", alpn, dg,
			c.pc.conn.LocalAddr(), c.pc.conn.RemoteAddr())
	case "close":
		if len(args) < 1 {
			answer("error usage: close <code> [reason]")
			return true
		}
		code, err := strconv.ParseUint(args[0], 0, 64)
		if err != nil {
			answer("error bad code: %v", err)
			return true
		}
		c.pc.conn.CloseWithError(quic.ApplicationErrorCode(code), rest)
		answer("ok")
	case "wait_closed":
		timeout, err := c.optTimeout(args, 0)
		if err != nil {
			answer("error bad timeout: %v", err)
			return true
		}
		select {
		case <-c.pc.closed:
			answer("%s", describeClose(c.pc.closeError()))
		case <-time.After(timeout):
			answer("timeout")
		}
	case "quit":
		answer("ok")
		if c.pc != nil {
			c.pc.conn.CloseWithError(0, "")
		}
		return false
	default:
		answer("error unknown command %q", cmd)
	}
	return true
}

// connectedConn serves quic-go a connected UDP socket, which it would
// otherwise refuse: the system then drops every packet that does not come
// from the address dialled, as a strict NAT or firewall does.
type connectedConn struct{ *net.UDPConn }

func (c connectedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	n, err := c.Read(p)
	return n, c.RemoteAddr(), err
}

func (c connectedConn) WriteTo(p []byte, _ net.Addr) (int, error) { return c.Write(p) }

// dial opens the client's connection, on a connected socket when asked.
func dial(ctx context.Context, addr string, connected bool, tlsConf *tls.Config, qconf *quic.Config) (quic.Connection, error) {
	if !connected {
		return quic.DialAddrContext(ctx, addr, tlsConf, qconf)
	}
	raddr, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	udp, err := net.DialUDP("udp", nil, raddr)
	if err != nil {
		return nil, err
	}
	return quic.DialContext(ctx, connectedConn{udp}, raddr, "", tlsConf, qconf)
}

func runClient(addr, pin string, connected bool, alpn []string, qconf *quic.Config, timeout time.Duration, lines <-chan string) {
	pin = strings.ToLower(pin)
	var (
		mu        sync.Mutex
		seenFP    string
		seenCount int
	)
	tlsConf := &tls.Config{
		// The relay's certificate is self-signed; it is trusted by pinning
		// the SHA-256 of its DER instead of by a CA.
		InsecureSkipVerify: true,
		NextProtos:         alpn,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				return errors.New("no certificate presented")
			}
			fp := fingerprint(raw[0])
			mu.Lock()
			seenFP, seenCount = fp, len(raw)
			mu.Unlock()
			if pin != "" && fp != pin {
				return fmt.Errorf("certificate pin mismatch: server presented %s", fp)
			}
			return nil
		},
	}
	ctx, cancel := context.WithTimeout(context.Background(), timeout)
	conn, err := dial(ctx, addr, connected, tlsConf, qconf)
	cancel()
	c := &client{timeout: timeout}
	if err != nil {
		answer("error %s", dialError(err))
	} else {
		c.pc = newPeerConn(conn)
		mu.Lock()
		answer("connected %s %d", seenFP, seenCount)
		mu.Unlock()
	}
	for line := range lines {
		cmd, args, rest := splitCommand(line)
		if cmd == "" {
			answer("error empty command")
			continue
		}
		if !c.run(cmd, args, rest) {
			return
		}
	}
	if c.pc != nil {
		c.pc.conn.CloseWithError(0, "")
	}
}

// dialError says which side refused a handshake: a test that expects the
// relay to reject something must not pass because quic-go gave up first.
func dialError(err error) string {
	var appErr *quic.ApplicationError
	var trErr *quic.TransportError
	switch {
	case errors.As(err, &trErr) && trErr.Remote, errors.As(err, &appErr) && appErr.Remote:
		return "remote " + err.Error()
	case trErr != nil, appErr != nil:
		return "local " + err.Error()
	default:
		return err.Error()
	}
}

// ---------------------------------------------------------------------------
// Server mode: a plain echo server, for checking our client-side transport.

type server struct {
	timeout  time.Duration
	mu       sync.Mutex
	conns    []*peerConn
	accepted chan string
	nConns   atomic.Int64
	nStreams atomic.Int64
	nUni     atomic.Int64
	nDgrams  atomic.Int64
}

func (s *server) serve(ln quic.Listener) {
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		pc := newPeerConnNoDatagramReader(conn)
		s.mu.Lock()
		s.conns = append(s.conns, pc)
		s.mu.Unlock()
		s.nConns.Add(1)
		select {
		case s.accepted <- conn.RemoteAddr().String():
		default:
		}
		go s.echoStreams(conn)
		go s.echoUni(conn)
		go s.echoDatagrams(pc)
	}
}

// In server mode datagrams are echoed straight from the receive loop, so the
// queueing reader of client mode is not started.
func newPeerConnNoDatagramReader(conn quic.Connection) *peerConn {
	return &peerConn{conn: conn, closed: make(chan struct{})}
}

func (s *server) echoStreams(conn quic.Connection) {
	for {
		st, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		s.nStreams.Add(1)
		go func() {
			if _, err := io.Copy(st, st); err != nil {
				st.CancelWrite(0)
				return
			}
			st.Close()
		}()
	}
}

// A unidirectional stream is echoed on a new unidirectional stream.
func (s *server) echoUni(conn quic.Connection) {
	for {
		st, err := conn.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		s.nUni.Add(1)
		go func() {
			data, err := io.ReadAll(st)
			if err != nil {
				return
			}
			back, err := conn.OpenUniStreamSync(context.Background())
			if err != nil {
				return
			}
			back.Write(data)
			back.Close()
		}()
	}
}

func (s *server) echoDatagrams(pc *peerConn) {
	defer close(pc.closed)
	for {
		msg, err := pc.conn.ReceiveMessage()
		if err != nil {
			pc.mu.Lock()
			pc.closeEr = err
			pc.mu.Unlock()
			return
		}
		s.nDgrams.Add(1)
		pc.conn.SendMessage(msg)
	}
}

func (s *server) live() []*peerConn {
	s.mu.Lock()
	defer s.mu.Unlock()
	var live []*peerConn
	for _, pc := range s.conns {
		if pc.conn.Context().Err() == nil {
			live = append(live, pc)
		}
	}
	return live
}

func (s *server) run(cmd string, args []string, rest string) bool {
	switch cmd {
	case "wait_accepted":
		timeout := s.timeout
		if len(args) > 0 {
			var err error
			if timeout, err = parseDuration(args[0]); err != nil {
				answer("error bad timeout: %v", err)
				return true
			}
		}
		select {
		case remote := <-s.accepted:
			answer("accepted %s", remote)
		case <-time.After(timeout):
			answer("timeout")
		}
	case "stats":
		answer("ok conns=%d live=%d streams=%d uni=%d dgrams=%d", s.nConns.Load(), len(s.live()),
			s.nStreams.Load(), s.nUni.Load(), s.nDgrams.Load())
	case "open_uni":
		if len(args) != 1 {
			answer("error usage: open_uni <hex|->")
			return true
		}
		data, err := parseHex(args[0])
		if err != nil {
			answer("error bad hex: %v", err)
			return true
		}
		n := 0
		for _, pc := range s.live() {
			ctx, cancel := context.WithTimeout(context.Background(), s.timeout)
			st, err := pc.conn.OpenUniStreamSync(ctx)
			cancel()
			if err != nil {
				continue
			}
			st.SetWriteDeadline(time.Now().Add(s.timeout))
			if _, err := st.Write(data); err == nil && st.Close() == nil {
				n++
			}
		}
		answer("ok %d", n)
	case "close_all":
		if len(args) < 1 {
			answer("error usage: close_all <code> [reason]")
			return true
		}
		code, err := strconv.ParseUint(args[0], 0, 64)
		if err != nil {
			answer("error bad code: %v", err)
			return true
		}
		live := s.live()
		for _, pc := range live {
			pc.conn.CloseWithError(quic.ApplicationErrorCode(code), rest)
		}
		answer("ok %d", len(live))
	case "quit":
		answer("ok")
		return false
	default:
		answer("error unknown command %q", cmd)
	}
	return true
}

func selfSignedCert() (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "quicgo_peer"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		DNSNames:     []string{"localhost"},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

func runServer(addr, certFile, keyFile string, alpn []string, qconf *quic.Config, timeout time.Duration, lines <-chan string) {
	var cert tls.Certificate
	var err error
	if certFile != "" || keyFile != "" {
		cert, err = tls.LoadX509KeyPair(certFile, keyFile)
	} else {
		// Without files, a throwaway certificate keeps quick tests short.
		cert, err = selfSignedCert()
	}
	if err != nil {
		answer("error certificate: %v", err)
		os.Exit(1)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: alpn}
	ln, err := quic.ListenAddr(addr, tlsConf, qconf)
	if err != nil {
		answer("error listen: %v", err)
		os.Exit(1)
	}
	defer ln.Close()
	answer("listening %s %s", ln.Addr(), fingerprint(cert.Certificate[0]))
	s := &server{timeout: timeout, accepted: make(chan string, 1024)}
	go s.serve(ln)
	for line := range lines {
		cmd, args, rest := splitCommand(line)
		if cmd == "" {
			answer("error empty command")
			continue
		}
		if !s.run(cmd, args, rest) {
			break
		}
	}
	for _, pc := range s.live() {
		pc.conn.CloseWithError(0, "")
	}
}

// ---------------------------------------------------------------------------

// splitCommand returns the command word, the whitespace-separated arguments
// and, for commands taking a free-text reason, the text after the first
// argument with its spacing preserved.
func splitCommand(line string) (string, []string, string) {
	line = strings.TrimRight(line, "\r")
	fields := strings.Fields(line)
	if len(fields) == 0 {
		return "", nil, ""
	}
	rest := ""
	trimmed := strings.TrimLeft(line, " \t")
	afterCmd := strings.TrimLeft(trimmed[len(fields[0]):], " \t")
	if len(fields) > 1 {
		afterArg := afterCmd[len(fields[1]):]
		if len(afterArg) > 0 {
			rest = afterArg[1:]
		}
	}
	return fields[0], fields[1:], rest
}

func readLines() <-chan string {
	ch := make(chan string)
	go func() {
		sc := bufio.NewScanner(os.Stdin)
		// Hex payloads of large datagrams or stream data make long lines.
		sc.Buffer(make([]byte, 1<<16), 64<<20)
		for sc.Scan() {
			ch <- sc.Text()
		}
		close(ch)
	}()
	return ch
}

func main() {
	mode := flag.String("mode", "client", "client or server")
	addr := flag.String("addr", "", "client: address to dial; server: address to listen on (e.g. 127.0.0.1:0)")
	pin := flag.String("pin", "", "client: required SHA-256 of the server's leaf certificate DER (hex); empty accepts any")
	alpn := flag.String("alpn", "vemlo/1", "comma-separated ALPN list; empty sends no ALPN extension")
	certFile := flag.String("cert", "", "server: certificate PEM (default: a generated self-signed one)")
	keyFile := flag.String("key", "", "server: private key PEM")
	idle := flag.Duration("idle", 30*time.Second, "QUIC max idle timeout")
	keepalive := flag.Duration("keepalive", 0, "QUIC keep-alive period (0 = off)")
	timeout := flag.Duration("timeout", 5*time.Second, "default timeout for the handshake and for each command")
	connected := flag.Bool("connected", false, "client: dial from a connected UDP socket, which takes packets from the dialled address only")
	flag.Parse()

	qconf := &quic.Config{
		EnableDatagrams:      true,
		MaxIdleTimeout:       *idle,
		KeepAlivePeriod:      *keepalive,
		HandshakeIdleTimeout: *timeout,
	}
	lines := readLines()
	switch *mode {
	case "client":
		if *addr == "" {
			answer("error -addr is required")
			os.Exit(2)
		}
		runClient(*addr, *pin, *connected, splitALPN(*alpn), qconf, *timeout, lines)
	case "server":
		if *addr == "" {
			*addr = "127.0.0.1:0"
		}
		runServer(*addr, *certFile, *keyFile, splitALPN(*alpn), qconf, *timeout, lines)
	default:
		answer("error unknown -mode %q", *mode)
		os.Exit(2)
	}
}
