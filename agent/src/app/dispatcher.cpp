/*
 * Matches a page's call to a row of a fixed table, checks that the calling window may use it, and
 * gets it answered. The two exit commands are handled on the spot; for the rest the call's
 * contents move into a shared task posted to the runtime, where the row's body reads its arguments
 * through ArgReader. A body replies directly, passes the reply on to a window command, or hands a
 * coroutine to answer_when_done, which replies when the work ends. That reply leads to answer,
 * which resolves or rejects the call's responder. stream_event_sink separately carries pushed
 * events to the App.
 */
#include "app/dispatcher.hpp"

#include "app/args.hpp"
#include "app/runtime.hpp"
#include "backend/notification_streams.hpp"
#include "backend/transfer_loop.hpp"
#include "commands/ai_commands.hpp"
#include "commands/file_commands.hpp"
#include "commands/messaging_commands.hpp"
#include "commands/organize_files.hpp"
#include "commands/screen_capture.hpp"
#include "commands/session_commands.hpp"
#include "commands/voice_commands.hpp"
#include "commands/window_commands.hpp"
#include "log_targets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <shell/context.hpp>
#include <shell/log.hpp>
#include <unistd.h>

namespace zelk {

namespace {

using nlohmann::json;
namespace net = boost::asio;

// Runs a command that waits on the backend as a coroutine on the runtime: it holds no thread while its
// requests wait, and answers exactly once, also when it ends with an exception.
net::awaitable<void> settle(net::awaitable<shell::Result<json>> work, Reply reply) {
    shell::Result<json> result = shell::Error{std::string()};
    try {
        result = co_await std::move(work);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler has to come first to be
        // chosen; the page then gets this fixed text instead of what().
        result = shell::Error{"out of memory"};
    } catch (const std::exception& error) {
        result = shell::Error{error.what()};
    }
    // Stands outside the try block: if the reply itself threw inside it, a handler would go on to
    // reply a second time.
    reply(std::move(result));
}

// Returns without waiting for the work. Both parameters are moved into settle's coroutine frame,
// which keeps them alive after the calling body has returned. Detached, because nobody waits for
// the coroutine: its outcome reaches the page only through reply.
void answer_when_done(net::awaitable<shell::Result<json>> work, Reply reply) {
    net::co_spawn(runtime(), settle(std::move(work), std::move(reply)), net::detached);
}

// A task command's body: reads its arguments (stopping at the first that fails) and answers through reply,
// exactly once.
using Body = void (*)(const shell::AppHandle& app, const ArgReader& args, Reply reply);

struct Command {
    std::string_view name;
    Body body;
};

// Reads one argument; on failure answers the argument error and stops the body.
#define ZELK_READ(var, expr)                                                                                 \
    auto var = (expr);                                                                                       \
    if (!var) {                                                                                              \
        reply(std::move(var).take_error());                                                                  \
        return;                                                                                              \
    }

// The single list of command names: lookup, the size check below and command_names read it. A new
// row also needs the count 33 changed in the assertion, in command_names and in its declaration,
// and a body that calls its reply or passes it on.
const Command k_commands[] = {
    // exit_app and force_exit are carried out in dispatch_command itself; their bodies here are never run.
    {"exit_app", nullptr},
    {"force_exit", nullptr},
    {"show_main_app", [](const shell::AppHandle& app, const ArgReader&,
                         Reply reply) { show_main_app(app, std::move(reply)); }},
    {"restart_to_login", [](const shell::AppHandle& app, const ArgReader&,
                            Reply reply) { restart_to_login(app, std::move(reply)); }},
    {"open_chat_window", [](const shell::AppHandle& app, const ArgReader&,
                            Reply reply) { open_chat_window(app, std::move(reply)); }},
    {"open_notification_window",
     [](const shell::AppHandle& app, const ArgReader& args, Reply reply) {
         // The reads run in this order, so a call lacking both keys is told about `id` only. After
         // the macro the variable is a checked result, hence the `*`.
         ZELK_READ(id, args.text("id"));
         ZELK_READ(query, args.text("query"));
         open_notification_window(app, *id, *query, std::move(reply));
     }},
    {"set_click_through",
     [](const shell::AppHandle& app, const ArgReader& args, Reply reply) {
         ZELK_READ(click_through, args.flag("clickThrough"));
         set_click_through(app, *click_through, std::move(reply));
     }},
    {"login_user",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(email, args.text("email"));
         ZELK_READ(password, args.text("password"));
         answer_when_done(login_user(*email, *password), std::move(reply));
     }},
    {"logout_user", [](const shell::AppHandle&, const ArgReader&, Reply reply) { reply(logout_user()); }},
    {"validate_session",
     [](const shell::AppHandle&, const ArgReader&, Reply reply) { reply(validate_session()); }},
    {"get_access_token",
     [](const shell::AppHandle&, const ArgReader&, Reply reply) { reply(get_access_token()); }},
    {"test_api_connection",
     [](const shell::AppHandle&, const ArgReader&, Reply reply) { reply(test_api_connection()); }},
    {"send_chat_message",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(message, args.text("message"));
         answer_when_done(send_chat_message(*message), std::move(reply));
     }},
    {"analyze_file",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(path, args.text("path"));
         answer_when_done(analyze_file(*path), std::move(reply));
     }},
    {"text_to_speech",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(text, args.text("text"));
         ZELK_READ(voice, args.optional_text("voice"));
         answer_when_done(text_to_speech(*text, *voice), std::move(reply));
     }},
    {"speech_to_text",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(audio, args.text("audioData"));
         answer_when_done(speech_to_text(*audio), std::move(reply));
     }},
    {"get_available_voices", [](const shell::AppHandle&, const ArgReader&,
                                Reply reply) { answer_when_done(get_available_voices(), std::move(reply)); }},
    {"start_voice_listening",
     [](const shell::AppHandle&, const ArgReader&, Reply reply) { reply(start_voice_listening()); }},
    {"stop_voice_listening",
     [](const shell::AppHandle&, const ArgReader&, Reply reply) { reply(stop_voice_listening()); }},
    {"send_whatsapp_reply",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(to_phone, args.text("toPhone"));
         ZELK_READ(message, args.text("message"));
         // With toName sent as 5, the body stops here and the page gets: invalid args `toName` for
         // command `send_whatsapp_reply`: invalid type: integer `5`, expected a string. A null or
         // missing toName passes as an empty optional, and so do the three keys after it.
         ZELK_READ(to_name, args.optional_text("toName"));
         ZELK_READ(account_id, args.optional_text("accountId"));
         ZELK_READ(entity_type, args.optional_text("entityType"));
         ZELK_READ(entity_id, args.optional_text("entityId"));
         answer_when_done(
             send_whatsapp_reply(*to_phone, *message, *to_name, *account_id, *entity_type, *entity_id),
             std::move(reply));
     }},
    {"send_email_reply",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(to_email, args.text("toEmail"));
         ZELK_READ(subject, args.text("subject"));
         ZELK_READ(body, args.text("body"));
         ZELK_READ(in_reply_to, args.optional_text("inReplyTo"));
         ZELK_READ(mail_account_id, args.optional_text("mailAccountId"));
         answer_when_done(send_email_reply(*to_email, *subject, *body, *in_reply_to, *mail_account_id),
                          std::move(reply));
     }},
    {"fetch_whatsapp_unread",
     [](const shell::AppHandle&, const ArgReader&, Reply reply) {
         answer_when_done(fetch_whatsapp_unread(), std::move(reply));
     }},
    {"fetch_todays_activities",
     [](const shell::AppHandle&, const ArgReader&, Reply reply) {
         answer_when_done(fetch_todays_activities(), std::move(reply));
     }},
    {"mark_notification_read",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(notification_id, args.text("notificationId"));
         answer_when_done(mark_notification_read(*notification_id), std::move(reply));
     }},
    {"connect_all_ws", [](const shell::AppHandle& app, const ArgReader&,
                          Reply reply) { reply(connect_all_ws(network_loop(), stream_event_sink(app))); }},
    {"read_file",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(path, args.text("path"));
         answer_when_done(read_file(*path), std::move(reply));
     }},
    {"write_file",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(path, args.text("path"));
         ZELK_READ(content, args.text("content"));
         // Called directly, so the file work runs on this runtime thread and its result is already
         // there when reply is called.
         reply(write_file(*path, *content));
     }},
    {"create_file",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(path, args.text("path"));
         ZELK_READ(content, args.text("content"));
         reply(create_file(*path, *content));
     }},
    {"delete_file",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(path, args.text("path"));
         reply(delete_file(*path));
     }},
    {"create_directory",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(path, args.text("path"));
         reply(create_directory(*path));
     }},
    {"list_directory",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(path, args.text("path"));
         reply(list_directory(*path));
     }},
    {"organize_files",
     [](const shell::AppHandle&, const ArgReader& args, Reply reply) {
         ZELK_READ(directory, args.text("directory"));
         ZELK_READ(pattern, args.text("pattern"));
         reply(organize_files(*directory, *pattern));
     }},
    {"capture_screen",
     [](const shell::AppHandle& app, const ArgReader&, Reply reply) {
         // The shared pointer is copied out inside the callback, so the capture below runs outside
         // app.with while the local copy keeps the state alive.
         std::shared_ptr<ScreenCaptureState> state;
         if (!app.with([&](shell::App& a) { state = a.state<ScreenCaptureState>(); })) {
             return;
         }
         if (!state) {
             reply(shell::Error{"invalid args `screenCapture` for command `capture_screen`: state "
                                "ScreenCaptureState is not registered"});
             return;
         }
         reply(capture_screen(*state));
     }},
};

#undef ZELK_READ

// command_names fills its array by index up to 33, so a shorter table would be read past its end
// and a longer one would lose names.
static_assert(std::size(k_commands) == 33);

const Command* find_command(std::string_view name) {
    for (const Command& command : k_commands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

void answer(shell::Responder& responder, shell::Result<json> result) {
    if (result) {
        responder.resolve(std::move(result).value());
    } else {
        responder.reject(result.error());
    }
}

} // namespace

// The handle is captured by value instead of a reference to the App, so the sink may still be
// called after the App has gone.
EventSink stream_event_sink(const shell::AppHandle& app) {
    // An event that no longer has an App to go to is dropped, and its report with it.
    return [app](const std::string& event, shell::StringPayloads texts, std::function<void()> delivered) {
        app.with([&](shell::App& a) { a.emit_strings(event, std::move(texts), std::move(delivered)); });
    };
}

const std::array<std::string_view, 33>& command_names() {
    // Built once, on the first call, even when several threads arrive together; the views point at
    // string literals, which last as long as the program.
    static const std::array<std::string_view, 33> names = [] {
        std::array<std::string_view, 33> out{};
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = k_commands[i].name;
        }
        return out;
    }();
    return names;
}

bool dispatch_command(shell::App& app, shell::Invocation& call) {
    const Command* command = find_command(call.name);
    if (command == nullptr) {
        return false;
    }
    // Each window may call only the commands its own page needs: a script slipped into a page that shows
    // outside text must not reach the file commands or the session of another window.
    if (auto allowed = shell::check_command(app.context().capability, call.name, call.window_label);
        !allowed) {
        // Returning true matters here: the call has been answered with the refusal, and false
        // would have the shell answer it again as not found.
        call.responder.reject(allowed.error());
        return true;
    }
    // Both exit commands come after the capability check, so a window that is not allowed to call
    // them cannot end the agent.
    if (command->name == "exit_app") {
        shell::log::info(log_target::lib, "Exiting app");
        app.exit(0);
        call.responder.resolve(nullptr);
        return true;
    }
    if (command->name == "force_exit") {
        shell::log::info(log_target::lib, "Force exiting application");
        // _exit runs no destructors or exit handlers and flushes no stdio buffers, so log lines
        // still held in memory would be lost without this call.
        shell::log::flush();
        // No clean-up and no answer: running tasks are abandoned with the process.
        _exit(0);
    }

    // The task owns everything it needs; the responder answers the page from whichever thread settles it.
    struct Task {
        std::string name;
        CallPayload payload;
        shell::Responder responder;
    };
    // Shared, because the reply below is a std::function and needs a copyable callable, and
    // because it can outlive the posted job while a coroutine is still waiting. ArgReader also
    // only views the name and payload held here.
    auto task = std::make_shared<Task>();
    task->name = call.name;
    // With a bytes payload the body still runs: commands without arguments work as usual, and the
    // first read of any other ends in the bytes error.
    task->payload.is_bytes = call.payload == shell::PayloadKind::raw_bytes;
    task->payload.value = std::move(call.args);
    task->responder = std::move(call.responder);
    // Not null here: the two rows without a body have returned or ended the process above.
    const Body body = command->body;
    // The job runs later on another thread, so it takes a handle and the task; references to `app`
    // or `call` could be stale by then.
    boost::asio::post(runtime(), [app = app.handle(), body, task] {
        // Lives only until the body returns, which for a waiting command can be before its answer;
        // values needed later must be copied out by then, as text and flag do.
        ArgReader args(task->name, task->payload);
        body(app, args, [task](shell::Result<json> result) { answer(task->responder, std::move(result)); });
    });
    return true;
}

} // namespace zelk
