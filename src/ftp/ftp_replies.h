// The server's replies on the control connection.
#pragma once

namespace quilo::ftp {

// OnOpen sends this as the first line of every control connection. Like every reply here, it is
// written without its CRLF, which Client::Reply appends.
inline constexpr char kReplyGreeting[] = "220 Browser Ftp Server.";
inline constexpr char kReplyGoodbye[] = "221 Goodbye.";
inline constexpr char kReplyUnknown[] = "500 Command not understood.";
inline constexpr char kReplyLineTooLong[] = "500 Command line is too long !";
// Answers every known command other than USER, PASS and QUIT while the session is not logged in;
// unknown verbs get kReplyUnknown first.
inline constexpr char kReplyLoginFirst[] = "530 Please login with USER and PASS.";
inline constexpr char kReplyArgumentCount[] = "501 Invalid number of arguments.";
inline constexpr char kReplyUnknownUser[] = "430 Invalid username or password.";
inline constexpr char kReplyLoggedIn[] = "230 User Logged In.";
inline constexpr char kReplyPasswordRequired[] = "331 Password required for this user.";
// USER sends this for an account without a password when its count of logged-in sessions has
// reached a nonzero max_logins.
inline constexpr char kReplyTooManyUsers[] = "421 Too many users logged in for this account.";
inline constexpr char kReplyLoginIncorrect[] = "530 Login or password incorrect!";
inline constexpr char kReplyNoop[] = "200 NOOP Command Successful.";
inline constexpr char kReplySyst[] = "215 UNIX Type: L8";
inline constexpr char kReplyHelp[] = "500 No Help Available.";
// A multi-line reply: the "211-" line opens it, each feature line starts with a space, and the
// line starting "211 " closes it. The embedded CRLFs separate the lines, and Reply ends the last
// one.
inline constexpr char kReplyFeat[] = "211-Features:\r\n CLNT\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End";
inline constexpr char kReplyOptionUnknown[] = "501 Option not understood.";
inline constexpr char kReplyOk[] = "200 Ok.";
inline constexpr char kReplyStru[] = "200 STRU Command Successful.";
inline constexpr char kReplyStruFailed[] = "504 STRU failled. Parametre not implemented";
inline constexpr char kReplyModeS[] = "200 MODE set to S.";
inline constexpr char kReplyModeZ[] = "502 MODE Z non-implemented.";
// The %s is filled with the client's MODE argument as sent.
inline constexpr char kReplyModeOther[] = "504 \"%s\": Unsupported transfer MODE.";
inline constexpr char kReplyTypeAscii[] = "200 ASCII transfer mode active.";
inline constexpr char kReplyTypeBinary[] = "200 Binary transfer mode active.";
inline constexpr char kReplyTypeUnknown[] = "550 Error - unknown binary mode.";
// The %s is the session's virtual current directory, which starts at "/".
inline constexpr char kReplyPwd[] = "257 \"%s\" is current directory.";
inline constexpr char kReplyCwd[] = "250 CWD command successful.";
inline constexpr char kReplyNoSuchFileOrDir[] = "550 No such file or directory.";
inline constexpr char kReplyCdup[] = "250 CDUP command successful.";
inline constexpr char kReplyNoSuchFile[] = "550 No such file.";
inline constexpr char kReplySyntax[] = "501 Syntax error in arguments.";
// The offset is only stored here; a later RETR, STOR or STOU reads it, while APPE replaces it with
// the file's size.
inline constexpr char kReplyRest[] = "350 REST command successful.";
inline constexpr char kReplyPort[] = "200 PORT command successful.";
inline constexpr char kReplyEprt[] = "200 EPRT command successful.";
inline constexpr char kReplyAlreadyConnected[] = "425 You're already connected.";
inline constexpr char kReplyNoDataPort[] = "451 Internal error - No more data port available.";
// Four numbers give the IPv4 address, then two give the port as its high and low byte. For
// example, port 1025 is sent as 4,1.
inline constexpr char kReplyPasv[] = "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)";
// The extended form carries only the port, here with ',' as the delimiter around it.
inline constexpr char kReplyEpsv[] = "229 Entering Extended Passive Mode (,,,%u,)";
// These two lines bracket a STAT listing that goes over the control connection; the listing text
// sits between them.
inline constexpr char kReplyStatusBegin[] = "213-Status follows:";
inline constexpr char kReplyStatusEnd[] = "213 End of status";
// The answer to STAT without an argument, which is given before any list right is checked.
inline constexpr char kReplyStat[] = "211 :: Quilo FTP server module https://quilo.invalid/";
inline constexpr char kReplyPermissionDenied[] = "550 Permission denied.";
inline constexpr char kReplyFileNotFound[] = "550 File not found.";
// The preliminary reply of STOU; %s is the generated name, such as "file.123".
inline constexpr char kReplyStou[] = "150 FILE: %s";
inline constexpr char kReplyDele[] = "250 DELE command successful.";
inline constexpr char kReplyDeleFailed[] = "550 Can't Remove or Access Error.";
// An intermediate reply: the rename source is kept in the session until the next RNTO, which
// clears it whether or not it succeeds.
inline constexpr char kReplyRnfr[] = "350 File or directory exists, ready for destination name.";
inline constexpr char kReplyRnto[] = "250 Rename successful.";
inline constexpr char kReplyRntoFailed[] = "550 Rename failure.";
inline constexpr char kReplyMkd[] = "250 MKD command successful.";
inline constexpr char kReplyMkdFailed[] = "550 MKD Error Creating DIR.";
inline constexpr char kReplyExists[] = "550 File Already Exists.";
inline constexpr char kReplyRmd[] = "250 Directory deleted successfully.";
inline constexpr char kReplyRmdFailed[] = "450 Internal error deleting the directory.";
inline constexpr char kReplyDirNotFound[] = "550 Directory not found.";
// ABOR sends this first only when a transfer was running, then kReplyAbor in either case.
inline constexpr char kReplyAborted[] = "426 Previous command has been finished abnormally.";
inline constexpr char kReplyAbor[] = "226 ABOR command successful.";
inline constexpr char kReplyChmodDenied[] = "550 SITE CHMOD Permission denied.";
inline constexpr char kReplyChmodSyntax[] = "501 SITE CHMOD Syntax error in arguments.";
inline constexpr char kReplyChmod[] = "200 SITE CHMOD Successful.";
inline constexpr char kReplyChmodFailed[] = "501 SITE CHMOD Failed.";
inline constexpr char kReplySiteSyntax[] = "501 SITE Syntax error in arguments.";
inline constexpr char kReplyBadSequence[] = "503 Bad sequence of commands.";
inline constexpr char kReplyOpeningData[] = "150 Opening data channel.";
inline constexpr char kReplyAccepted[] = "150 Connection accepted.";
inline constexpr char kReplyCantOpenData[] = "425 Can't open data connection.";
inline constexpr char kReplyTransferComplete[] = "226 Transfer complete.";
inline constexpr char kReplyCantRetrieve[] = "550 Can't retrieve File.";
inline constexpr char kReplyCantStore[] = "550 Can't store file.";

}  // namespace quilo::ftp
